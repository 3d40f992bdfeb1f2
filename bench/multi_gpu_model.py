#!/usr/bin/env python3
"""A model of one pdsmooth iteration on a 2048^3 volume split over 1, 2, 4 and 8 GPUs of
80 GB and 1.5 TB/s, from what the CUDA stand-in counts of a small volume split over
simulated devices: the bytes of device memory a slab holds per voxel of its kept planes,
and the halo planes that cross each boundary between slabs per iteration. The time of an
iteration is the slab's memory traffic (36 bytes per voxel and iteration, counted from the
fused kernel) at the device's bandwidth plus the halo planes of an inner slab over the
link: those it sends and those it receives, one copy after another, none overlapped with
the kernels (each copy waits for the work queued on both of its devices).

    PYTHONPATH=build/sim/python /usr/bin/python3 bench/multi_gpu_model.py
"""
import numpy as np

import tvreg
from tvreg import _tvreg

SIDE = 2048
DEVICE_BYTES = 80e9
BANDWIDTH = 1.5e12
TRAFFIC_PER_VOXEL = 36  # u, p read and written, f read: the fused pd_iteration
LINKS = {"PCIe 4.0 x16 (25 GB/s)": 25e9, "NVLink (300 GB/s)": 300e9}


def counted(devices, steps, shape=(12, 16, 20)):
    """Peer bytes of pdsmooth on `devices` simulated devices and the device memory it took."""
    _tvreg._sim_set_devices(devices, 0)
    _tvreg._sim_reset()
    volume = np.random.default_rng(0).random(shape, dtype=np.float32)
    tvreg.pdsmooth(volume, 30.0, steps)
    counters = _tvreg._sim_counters()
    _tvreg._sim_set_devices(1, 0)
    return counters


def main():
    if not hasattr(_tvreg, "_sim_set_devices"):
        raise SystemExit("needs the sim build's Python module: PYTHONPATH=build/sim/python")
    nz, ny, nx = 12, 16, 20
    plane_bytes = 4 * nx * ny
    # Halo planes per boundary and iteration: the difference of two runs that differ by one
    # iteration, so that the initial exchange drops out.
    per_iteration = (counted(2, 3)["peer"] - counted(2, 2)["peer"]) / plane_bytes
    print(f"halo planes per boundary and iteration (counted): {per_iteration:g}")
    fields_per_voxel = 36  # f, u twice, p (3 components) twice
    plane = SIDE * SIDE
    print(f"\n2048^3 pdsmooth, {fields_per_voxel} B per voxel of device memory, "
          f"{TRAFFIC_PER_VOXEL} B per voxel and iteration at {BANDWIDTH / 1e12:.1f} TB/s")
    header = "GPUs  memory per GPU  fits 80 GB  compute ms  " + "  ".join(
        f"{k}: halo ms, total ms, x 1 GPU" for k in LINKS)
    print(header)
    for gpus in (1, 2, 4, 8):
        planes = -(-SIDE // gpus)
        kept = planes + (0 if gpus == 1 else 2)
        memory = fields_per_voxel * kept * plane
        compute = TRAFFIC_PER_VOXEL * planes * plane / BANDWIDTH * 1e3
        cells = []
        for rate in LINKS.values():
            # An inner slab sends `per_iteration` planes and receives as many.
            halo = 0.0 if gpus == 1 else 2 * per_iteration * 4 * plane / rate * 1e3
            one_gpu = TRAFFIC_PER_VOXEL * SIDE * plane / BANDWIDTH * 1e3
            cells.append(f"{halo:6.2f}, {compute + halo:6.1f}, {one_gpu / (compute + halo):4.2f}")
        print(f"{gpus:4d}  {memory / 1e9:11.1f} GB  {'yes' if memory <= DEVICE_BYTES else 'no':>10}  "
              f"{compute:10.1f}  " + "  ".join(f"{c:>41}" for c in cells))


if __name__ == "__main__":
    main()
