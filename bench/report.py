"""Runs the CPU benchmarks and prints how close each module is to the memory-bandwidth
bound and how far ahead of its CPU peer, as a table, a CSV and a bar chart.

    python3 report.py BENCH_BIN_DIR RESULTS_DIR
"""
import csv
import os
import subprocess
import sys

# Memory traffic per voxel of one pass per iteration: a descent step reads the volume and
# writes the gradient, then reads both and writes the volume; a pdsmooth iteration reads f, u
# and the three dual fields and writes u and the dual fields; rofsolve's reads ubar too and
# writes it.
BYTES_PER_VOXEL = {"gradstep": 20, "edgestep": 20, "pdsmooth": 36, "rofsolve": 44}
MODULES = ("gradstep", "edgestep", "pdsmooth", "rofsolve")
PEER = {"gradstep": "numpy_descent", "edgestep": "numpy_descent", "pdsmooth": "skimage", "rofsolve": "skimage"}
# Correctly rounded divisions per voxel and iteration (each with one square root): four
# terms and g / |g| in a descent step, three more (t / delta) in edgestep, the projection
# of the dual vector in pdsmooth and rofsolve.
DIVISIONS = {"gradstep": 5, "edgestep": 8, "pdsmooth": 3, "rofsolve": 3}
# Bytes per voxel of one pass over a call's fields, each read or written once: the volume,
# the result and the scratch (the gradient; pdsmooth's three dual fields; rofsolve's ubar
# and three dual fields). A call's fixed cost is measured against that pass.
FIELD_BYTES = {"gradstep": 12, "edgestep": 12, "pdsmooth": 20, "rofsolve": 24}
SIZES = (128, 256)
# Iterations per timed call: enough that the cost of an iteration is not lost in the call's.
ITERATIONS = 200


def run(args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_PROC_BIND="close")
    return subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout.split()


def main(bin_dir, results_dir):
    os.makedirs(results_dir, exist_ok=True)
    all_threads = os.cpu_count()
    thread_counts = sorted({all_threads, 2}, reverse=True)
    peers = {}
    for n in SIZES:
        out = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "peers.py"), str(n)],
                             check=True, capture_output=True, text=True).stdout.split()
        peers[n] = {out[0]: float(out[1]), out[2]: float(out[3])}
    rows = []
    for threads in thread_counts:
        divider = {d: float(run([os.path.join(bin_dir, "divider"), str(d)], threads)[0]) for d in set(DIVISIONS.values())}
        weights = float(run([os.path.join(bin_dir, "weights")], threads)[0])
        for n in SIZES:
            for module in MODULES:
                out = run([os.path.join(bin_dir, "tv_bench"), module, str(n), str(ITERATIONS), "5"], threads)
                seconds, bandwidth, short_call, extra, api_call, kept_call = (float(v) for v in out[3:9])
                voxels = n ** 3
                bound = BYTES_PER_VOXEL[module] * voxels / bandwidth
                one_pass = FIELD_BYTES[module] * voxels / bandwidth
                rows.append({
                    "module": module, "size": n, "threads": threads,
                    "ns_per_voxel_iteration": seconds / voxels * 1e9,
                    "x_bound": seconds / bound,
                    "x_faster_than_peer": peers[n][PEER[module]] / seconds,
                    "peer": PEER[module],
                    "extra_volumes": extra,
                    "divider_floor_x_bound": divider[DIVISIONS[module]] * voxels / bound,
                    "weights_seconds": weights * voxels if module == "edgestep" else None,
                    "seconds_per_iteration": seconds,
                    "call_10_ms": short_call * 1e3,
                    "api_call_10_ms": api_call * 1e3,
                    "workspace_call_10_ms": kept_call * 1e3,
                    "fixed_ms": (kept_call - 10 * seconds) * 1e3,
                    "fixed_x_pass": (kept_call - 10 * seconds) / one_pass,
                    "triad_gb_s": bandwidth / 1e9,
                })
    by_key = {(r["module"], r["size"], r["threads"]): r for r in rows}
    for r in rows:
        gradstep_seconds = by_key[("gradstep", r["size"], r["threads"])]["seconds_per_iteration"]
        r["x_gradstep"] = r["seconds_per_iteration"] / gradstep_seconds
        weights_seconds = r.pop("weights_seconds")
        r["weights_x_gradstep"] = weights_seconds / gradstep_seconds if weights_seconds is not None else ""

    header = (f"{'module':9} {'size':>5} {'threads':>7} {'ns/vox/it':>10} {'x bound':>8} {'x gradstep':>10} "
              f"{'x peer':>8} {'peer':>14} {'extra vol':>9} {'divider floor':>13} {'weights':>8} "
              f"{'10-it ms':>8} {'call ms':>8} {'ws ms':>8} {'fixed ms':>8} {'fixed x pass':>12} {'triad GB/s':>10}")
    print(header)
    for r in rows:
        print(f"{r['module']:9} {r['size']:>4}³ {r['threads']:>7} {r['ns_per_voxel_iteration']:>10.3f} "
              f"{r['x_bound']:>8.2f} {r['x_gradstep']:>10.2f} {r['x_faster_than_peer']:>8.1f} {r['peer']:>14} "
              f"{r['extra_volumes']:>9.2f} {r['divider_floor_x_bound']:>13.2f} "
              f"{format(r['weights_x_gradstep'], '.2f') if r['weights_x_gradstep'] != '' else '':>8} "
              f"{r['call_10_ms']:>8.1f} {r['api_call_10_ms']:>8.1f} {r['workspace_call_10_ms']:>8.1f} "
              f"{r['fixed_ms']:>8.2f} {r['fixed_x_pass']:>12.2f} {r['triad_gb_s']:>10.1f}")
    print(f"ns/vox/it and x bound: the cost of an iteration alone, from calls of {ITERATIONS} and of 10 iterations "
          "(the fields' allocation and first touch cancel out), over one pass per iteration at the triad bandwidth "
          "measured beside each call")
    print("10-it ms: a 10-iteration call of the driver, its fields' allocation and first touch included")
    print("call ms, ws ms: a 10-iteration call through the API (the scans of the volume and the result included), "
          "without a workspace and through one that a call before, outside the timing, gave its fields")
    print("fixed ms, fixed x pass: the call through a workspace less 10 iterations at the cost of one alone, and that "
          "over one pass over its fields (the volume, the result and the scratch, each once) at the triad bandwidth")
    print("divider floor: the time of the iteration's divisions and square roots alone, on data in cache, "
          "over the bound")
    print("weights: the time of edgestep's three edge weights per voxel alone, on data in cache, over gradstep's "
          "time; edgestep does them on top of gradstep's work")
    print("peers, seconds per iteration: " +
          ", ".join(f"{name} {n}³ {s:.4f}" for n in SIZES for name, s in peers[n].items()))

    with open(os.path.join(results_dir, "results.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        writer.writeheader()
        writer.writerows(rows)
    plot(rows, os.path.join(results_dir, "results.png"))
    print(f"written {results_dir}/results.csv and results.png")


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    labels = [f"{r['module']}\n{r['size']}³ t{r['threads']}" for r in rows]
    fig, ax = plt.subplots(figsize=(max(8, len(rows) * 0.8), 4))
    ax.bar(range(len(rows)), [r["x_bound"] for r in rows], color="tab:blue")
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.axhline(1.3, color="tab:red", linewidth=0.8, linestyle="--", label="1.3 x bound")
    ax.set_xticks(range(len(rows)))
    ax.set_xticklabels(labels, fontsize=7)
    ax.set_ylabel("time / memory-traffic bound")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
