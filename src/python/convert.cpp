// JSON values across the boundary, both ways through Python's `json` module,
// and the entry layer's failures as Python exceptions.
#include "python/boundary.h"

namespace korvel::py {

PyObject* json_text_to_py(const JsonText& text) {
    Ref module(PyImport_ImportModule("json"));
    if (!module) return nullptr;
    if (!text) return raise(PyExc_RuntimeError, text.error());
    Ref loads(PyObject_GetAttrString(module.get(), "loads"));
    if (!loads) return nullptr;
    Ref arg(PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), nullptr));
    if (!arg) return nullptr;
    return PyObject_CallFunctionObjArgs(loads.get(), arg.get(), nullptr);
}

PyObject* json_to_py(const json::Value& value) { return json_text_to_py(json::write_strict(value)); }

std::optional<std::string> query_to_text(PyObject* query) {
    Ref module(PyImport_ImportModule("json"));
    if (!module) return std::nullopt;
    Ref dumps(PyObject_GetAttrString(module.get(), "dumps"));
    if (!dumps) return std::nullopt;
    Ref dumped(PyObject_CallFunctionObjArgs(dumps.get(), query, nullptr));
    if (!dumped) return std::nullopt;
    return to_text(dumped.get());
}

PyObject* raise_error(const api::Error& error) {
    return raise(error.kind == api::ErrorKind::BadQueryJson ? PyExc_RuntimeError : PyExc_ValueError,
                 error.message);
}

}  // namespace korvel::py
