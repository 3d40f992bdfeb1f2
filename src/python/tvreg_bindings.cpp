// The Python front end: NumPy arrays in and out, Python exceptions for the API's errors.
// The computation runs with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <vector>

#include "core/tvreg.h"

namespace py = pybind11;

namespace {

// The volume of a 3-D float32 array read in place: the fastest-varying axis is x (the last
// of a C-ordered array, the first of a Fortran-ordered one). Any other array is copied
// into C order first. The result is allocated in the same order.
struct Volume {
    py::array source;  // what the view points into
    tvreg::VolumeView view;
    bool fortran;
};

Volume volume_of(const py::array& img)
{
    if (!img.dtype().is(py::dtype::of<float>())) {
        throw py::type_error("img must be a numpy.float32 array, got " + std::string(py::str(img.dtype())) +
                             "; convert it with img.astype(numpy.float32)");
    }
    if (img.ndim() != 3) {
        throw py::value_error("Image is not 3D");
    }
    const bool c_order = img.flags() & py::array::c_style;
    const bool fortran = !c_order && (img.flags() & py::array::f_style);
    py::array source = c_order || fortran ? img : py::array(py::module_::import("numpy").attr("ascontiguousarray")(img));
    const auto* data = static_cast<const float*>(source.data());
    const std::array<int64_t, 3> s{source.shape(0), source.shape(1), source.shape(2)};
    const tvreg::VolumeView view = fortran ? tvreg::VolumeView{data, s[0], s[1], s[2]}
                                           : tvreg::VolumeView{data, s[2], s[1], s[0]};
    return Volume{source, view, fortran};
}

// Runs the module on img into a new array of its shape and order.
template <class Run>
py::array smooth(const py::array& img, Run run)
{
    const Volume v = volume_of(img);
    const std::vector<py::ssize_t> shape(v.source.shape(), v.source.shape() + 3);
    py::array out = v.fortran ? py::array(py::array_t<float, py::array::f_style>(shape))
                              : py::array(py::array_t<float, py::array::c_style>(shape));
    float* dst = static_cast<float*>(out.mutable_data());
    {
        py::gil_scoped_release released;
        run(v.view, dst);
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_tvreg, m)
{
    m.doc() = "Total-variation smoothing of 3-D volumes: the compiled core of the tvreg package.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const TvError& e) {
            PyErr_SetString(PyExc_RuntimeError, (e.label() + ": " + e.what()).c_str());
        }
    });
    m.def(
        "gradstep",
        [](const py::array& img, double alpha, double ng) {
            const tvreg::DescentParams p = tvreg::gradstep_params(alpha, ng);
            return smooth(img, [&](tvreg::VolumeView v, float* dst) { tvreg::gradstep(v, dst, p); });
        },
        py::arg("img"), py::arg("alpha"), py::arg("ng"));
    m.def(
        "edgestep",
        [](const py::array& img, double alpha, double ng, double delta) {
            const tvreg::EdgeParams p = tvreg::edgestep_params(alpha, ng, delta);
            return smooth(img, [&](tvreg::VolumeView v, float* dst) { tvreg::edgestep(v, dst, p); });
        },
        py::arg("img"), py::arg("alpha"), py::arg("ng"), py::arg("delta"));
    m.def(
        "pdsmooth",
        [](const py::array& img, double lam, double ng) {
            const tvreg::SmoothParams p = tvreg::pdsmooth_params(lam, ng);
            return smooth(img, [&](tvreg::VolumeView v, float* dst) { tvreg::pdsmooth(v, dst, p); });
        },
        py::arg("img"), py::arg("lam"), py::arg("ng"));
    m.def("backend", [] { return tvreg::runs_on_gpu() ? "gpu" : "cpu"; });
    m.attr("DEFAULT_ALPHA") = tvreg::kDefaultAlpha;
    m.attr("DEFAULT_LAMBDA") = tvreg::kDefaultLambda;
    m.attr("DEFAULT_NG") = tvreg::kDefaultIterations;
    m.attr("DEFAULT_DELTA") = tvreg::kDefaultDelta;
}
