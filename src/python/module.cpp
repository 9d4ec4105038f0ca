// The `korvel` module: its six functions, in table order, and its initialiser.
//
// Every function binds and converts its arguments, hands them to the entry
// layer with the interpreter lock released, and converts the result.
#include <cstdint>

#include "api/api.h"
#include "api/pipeline.h"
#include "python/boundary.h"

namespace korvel::py {
namespace {

constexpr Signature kPathOnly[] = {
    {"validate", {"path"}, 1, 1},
    {"lint", {"path"}, 1, 1},
    {"compile_bundle", {"path"}, 1, 1},
    {"context_markdown", {"path"}, 1, 1},
};
constexpr const Signature& kValidate = kPathOnly[0];
constexpr const Signature& kLint = kPathOnly[1];
constexpr const Signature& kCompileBundle = kPathOnly[2];
constexpr const Signature& kContextMarkdown = kPathOnly[3];
constexpr Signature kGenerateSql = {"generate_sql", {"path", "query", "dialect", "multi_fact"}, 3, 2, 1};

// Binds and converts the single `path` argument.
std::optional<std::string> path_argument(const Signature& sig, PyObject* args, PyObject* kwargs) {
    Bound bound;
    if (!bind(sig, args, kwargs, bound)) return std::nullopt;
    return text_argument("path", bound[0]);
}

// Runs a worker of the entry layer without the interpreter lock, writes its
// JSON result as text there too, and converts it with the lock held.
template <class Work>
PyObject* json_result(Work work) {
    auto text = without_gil([&]() -> api::Outcome<JsonText> {
        KORVEL_TRY_INTO(auto value, work());
        return json::write_strict(value);
    });
    if (!text) return raise_error(text.error());
    return json_text_to_py(*text);
}

template <class Work>
PyObject* text_result(Work work) {
    auto text = without_gil(work);
    if (!text) return raise_error(text.error());
    return text_to_py(*text);
}

api::Outcome<json::Value> findings_json(api::Outcome<std::vector<Issue>> findings) {
    if (!findings) return fail(std::move(findings).error());
    return issues_to_json(*findings);
}

PyObject* py_validate(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto path = path_argument(kValidate, args, kwargs);
        if (!path) return nullptr;
        return json_result([&] { return findings_json(api::validate(*path)); });
    });
}

PyObject* py_lint(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto path = path_argument(kLint, args, kwargs);
        if (!path) return nullptr;
        return json_result([&] { return findings_json(api::lint(*path)); });
    });
}

PyObject* py_compile_bundle(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto path = path_argument(kCompileBundle, args, kwargs);
        if (!path) return nullptr;
        return json_result([&] { return api::compile_bundle(*path); });
    });
}

PyObject* py_generate_sql(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        Bound bound;
        if (!bind(kGenerateSql, args, kwargs, bound)) return nullptr;
        auto path = text_argument("path", bound[0]);
        if (!path) return nullptr;
        PyObject* query = bound[1];
        std::string dialect_name(sql::name(sql::Dialect::DuckDb));
        if (bound[2]) {
            auto given = text_argument("dialect", bound[2]);
            if (!given) return nullptr;
            dialect_name = std::move(*given);
        }
        // Any object, by its truth value, as for a flag of a Python function.
        auto multi = plan::MultiFact::Off;
        if (bound[3]) {
            const int truth = PyObject_IsTrue(bound[3]);
            if (truth < 0) return nullptr;
            if (truth) multi = plan::MultiFact::On;
        }

        // The project and the dialect come first; converting the query needs
        // the interpreter, so it sits between them and reading the query.
        auto pipeline = without_gil([&] { return api::QueryPipeline::open(*path, dialect_name, multi); });
        if (!pipeline) return raise_error(pipeline.error());
        // Python writes the query; the pipeline reads it back strictly.
        auto query_text = query_to_text(query);
        if (!query_text) return nullptr;
        return text_result([&]() -> api::Outcome<std::string> {
            KORVEL_TRY_INTO(api::CompiledQuery compiled, pipeline->compile_text(*query_text));
            return std::move(compiled.sql);
        });
    });
}

PyObject* py_model_json_schema(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* { return json_to_py(api::model_json_schema()); });
}

PyObject* py_context_markdown(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        auto path = path_argument(kContextMarkdown, args, kwargs);
        if (!path) return nullptr;
        return text_result([&] { return api::context_markdown(*path); });
    });
}

template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The order here is the order of the module's attributes and of `__all__`.
PyMethodDef g_functions[] = {
    {"validate", as_cfunction(py_validate), METH_VARARGS | METH_KEYWORDS,
     "validate(path)\n--\n\nValidate a project. Returns a list of {file, message} dicts; empty = valid."},
    {"lint", as_cfunction(py_lint), METH_VARARGS | METH_KEYWORDS,
     "lint(path)\n--\n\nLint a project. Returns a list of {file, message} warning dicts."},
    {"compile_bundle", as_cfunction(py_compile_bundle), METH_VARARGS | METH_KEYWORDS,
     "compile_bundle(path)\n--\n\nCompile a project into a context bundle, returned as a dict."},
    {"generate_sql", as_cfunction(py_generate_sql), METH_VARARGS | METH_KEYWORDS,
     "generate_sql(path, query, dialect=\"duckdb\", *, multi_fact=False)\n--\n\nGenerate SQL for a semantic query.\n\n"
     "`query` is a dict: {\"metrics\": [...], \"dimensions\": [...], \"filters\":\n"
     "[...], \"grain\": \"day\", \"limit\": 100}. Raises ValueError whose message is\n"
     "a JSON object with a `code` field agents can branch on."},
    {"model_json_schema", as_cfunction(py_model_json_schema), METH_NOARGS,
     "model_json_schema()\n--\n\nJSON Schema for model files, as a dict."},
    {"context_markdown", as_cfunction(py_context_markdown), METH_VARARGS | METH_KEYWORDS,
     "context_markdown(path)\n--\n\nRender the project as agent-ready markdown."},
};

// No per-interpreter state (size 0), so a re-import calls the initialiser
// again, which hands back the remembered module.
PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "korvel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* g_module = nullptr;  // owned for the life of the process
std::int64_t g_interpreter = -1;

PyObject* create_module() {
    if (!init_fault_type()) return nullptr;
    Ref module(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    Ref all(PyList_New(0));
    if (!all || PyObject_SetAttrString(module.get(), "__all__", all.get()) < 0) return nullptr;
    Ref module_name(PyUnicode_FromString("korvel"));
    if (!module_name) return nullptr;
    for (auto& def : g_functions) {
        Ref function(PyCFunction_NewEx(&def, module.get(), module_name.get()));
        if (!function || PyObject_SetAttrString(module.get(), def.ml_name, function.get()) < 0) return nullptr;
        Ref name(PyUnicode_FromString(def.ml_name));
        if (!name || PyList_Append(all.get(), name.get()) < 0) return nullptr;
    }
    if (PyObject_SetAttrString(module.get(), "PanicException", fault_type()) < 0) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace korvel::py

PyMODINIT_FUNC PyInit_korvel() {
    using namespace korvel::py;
    return guard([]() -> PyObject* {
        std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (interpreter < 0) return nullptr;
        if (g_module) {
            if (interpreter != g_interpreter)
                return raise(PyExc_ImportError,
                             "korvel is already loaded by another interpreter of this process "
                             "and cannot be loaded by a second one");
            Py_INCREF(g_module);
            return g_module;
        }
        PyObject* module = create_module();
        if (!module) return nullptr;
        Py_INCREF(module);
        g_module = module;
        g_interpreter = interpreter;
        return module;
    });
}
