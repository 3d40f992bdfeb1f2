"""The few-view reconstruction example at a small size: the TV steps must recover the
piecewise-constant phantom better than the data step alone, which beats filtered
back-projection."""
import os
import sys

import pytest

pytest.importorskip("skimage")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
import fewview_recon  # noqa: E402


def test_tv_steps_recover_what_few_views_cannot(tmp_path):
    try:
        rmse = fewview_recon.main(["--size", "48", "--iterations", "10", "--figure", str(tmp_path / "f.png")])
    except RuntimeError as e:
        pytest.skip(f"no usable GPU for this GPU-only build: {e}")
    assert rmse["SART alone"] < 0.75 * rmse["filtered back-projection"]
    assert rmse["SART + gradstep"] < 0.85 * rmse["SART alone"]
    assert rmse["SART + edgestep"] < 0.5 * rmse["SART alone"]
    assert (tmp_path / "f.png").stat().st_size > 10000
    # FISTA-TV with rofsolve as its TV step improves on its start, the filtered
    # back-projection; warm starts reach the same minimisers in fewer inner iterations.
    assert rmse["FISTA-TV (rofsolve)"] < 0.95 * rmse["filtered back-projection"]
    assert abs(rmse["FISTA-TV, warm starts"] - rmse["FISTA-TV (rofsolve)"]) < 1e-3 * rmse["FISTA-TV (rofsolve)"]
    inner = rmse["inner iterations"]
    assert len(inner["warm"]) == 10 and sum(inner["warm"]) < sum(inner["cold"])
