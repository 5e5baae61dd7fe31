// Input taken through the buffer protocol without copying, and output written straight into the
// bytes object that is returned.
#include "common.h"

namespace vuropy {

input_view::input_view(py::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0)
        throw py::error_already_set();
}

input_view::~input_view() {
    PyBuffer_Release(&view_);
}

output_bytes::output_bytes(size_t limit) : limit_(limit) {}

output_bytes::~output_bytes() {
    Py_XDECREF(obj_);
}

uint8_t *output_bytes::base() {
    return reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(obj_));
}

void output_bytes::grow(size_t wanted) {
    if (used_ >= limit_) return;
    // Start small for small outputs, then double, so that large ones take few steps.
    size_t target = capacity_ == 0 ? (wanted != 0 ? wanted : size_t(32) << 10) : capacity_ * 2;
    if (target < used_ + 1) target = used_ + 1;
    if (target > limit_) target = limit_;
    if (target <= capacity_) return;
    if (obj_ == nullptr) {
        obj_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(target));
        if (obj_ == nullptr) throw py::error_already_set();
    } else if (_PyBytes_Resize(&obj_, static_cast<Py_ssize_t>(target)) != 0) {
        throw py::error_already_set();
    }
    capacity_ = target;
}

py::bytes output_bytes::finish() {
    if (obj_ == nullptr) return py::bytes("", 0);
    if (used_ != capacity_ && _PyBytes_Resize(&obj_, static_cast<Py_ssize_t>(used_)) != 0)
        throw py::error_already_set();
    PyObject *obj = obj_;
    obj_ = nullptr;
    capacity_ = used_ = 0;
    return py::reinterpret_steal<py::bytes>(obj);
}

} // namespace vuropy
