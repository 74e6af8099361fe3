// The module body: its imports and bindings, the from-import rules, and the
// module-level lookup that every later body uses.
#include "bodies.hpp"
#include "module.hpp"

namespace ff {

// Holds the process-wide state and the interned names, and runs the module's top-level statements
// in source order. Both import forms go through import_call and then store their result with bind
// in state.globals, the same dictionary lookup_global reads before it falls back to
// state.builtins. The classes and the function are bound there too, after the imports. make_names
// has to succeed and state.globals and state.builtins have to be set before anything else here
// runs, as prepare and run_module arrange. Failure is a null, false, -1 or line-number result with
// a Python exception set.
State state;
Names names;

bool make_names() {
#define FF_MAKE(n) if (!(names.n = PyUnicode_InternFromString(#n))) return false;
    FF_NAMES(FF_MAKE)
#undef FF_MAKE
#define FF_MAKE_TEXT(n, text) if (!(names.n = PyUnicode_InternFromString(text))) return false;
    FF_TEXTS(FF_MAKE_TEXT)
#undef FF_MAKE_TEXT
    names.kw_local_driver = PyTuple_Pack(2, names.firefox_profile, names.options);
    names.kw_keep_alive = PyTuple_Pack(1, names.keep_alive);
    names.kw_remote_driver = PyTuple_Pack(2, names.options, names.browser_profile);
    names.false_defaults = PyTuple_Pack(1, Py_False);
    return names.kw_local_driver && names.kw_keep_alive && names.kw_remote_driver && names.false_defaults;
}

PyObject *interpreter_builtins() {
    // With no frame current, PyEval_GetBuiltins answers the interpreter's own
    // builtins dict rather than a frame's.
    PyThreadState *ts = PyThreadState_Get();
    PyFrameObject *current = ts->frame;
    ts->frame = nullptr;
    PyObject *builtins = PyEval_GetBuiltins();
    ts->frame = current;
    return builtins;
}

PyObject *interpreter_kept(PyObject *key, PyObject *(*make)()) {
    PyObject *store = PyInterpreterState_GetDict(PyThreadState_Get()->interp);  // borrowed
    if (!store) return PyErr_NoMemory();
    PyObject *v = PyDict_GetItemWithError(store, key);
    if (v) return Ref::borrow(v).release();
    if (PyErr_Occurred()) return nullptr;
    Ref made = Ref::steal(make());
    if (!made || PyDict_SetItem(store, key, made.get()) < 0) return nullptr;
    return made.release();
}

PyObject *lookup_global(PyObject *globals, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(globals, name);
    if (!v) {
        if (PyErr_Occurred()) return nullptr;
        v = PyDict_GetItemWithError(interpreter_builtins(), name);
        if (!v) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            return nullptr;
        }
    }
    Py_INCREF(v);
    return v;
}

PyObject *free_variable_error(const char *name) {
    PyErr_Format(PyExc_NameError, "free variable '%s' referenced before assignment in enclosing scope", name);
    return nullptr;
}

// args may hold at most five objects, since the receiver takes the first of the six slots and the
// count is not checked. With two arguments, as in headers_body, n is 3: the receiver counts.
PyObject *call_method(PyObject *obj, PyObject *name, std::initializer_list<PyObject *> args) {
    PyObject *stack[6];
    size_t n = 0;
    stack[n++] = obj;
    for (PyObject *a : args) stack[n++] = a;
    // The offset flag lets the callee overwrite stack[0] for the length of the call, which is fine
    // because the array is local.
    return PyObject_VectorcallMethod(name, stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject *super_from_cell(PyObject *cell, PyObject *obj) {
    // Owned for the whole call, since code run by super may rewrite the cell. A cell not yet
    // filled gives the NameError below.
    Ref cls = Ref::borrow(PyCell_GET(cell));
    if (!cls) return free_variable_error("__class__");
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_RuntimeError, "super(): __class__ is not a type (%s)", Py_TYPE(cls.get())->tp_name);
        return nullptr;
    }
    PyObject *args[2] = {cls.get(), obj};
    return PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PySuper_Type), args, 2, nullptr);
}

namespace {

// builtins.__import__(name, globals, locals, fromlist, 0)
PyObject *import_call(PyObject *name, PyObject *globals, PyObject *locals, PyObject *fromlist) {
    Ref import = Ref::borrow(PyDict_GetItemWithError(interpreter_builtins(), names.__import__));
    if (!import) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return nullptr;
    }
    Ref level = Ref::steal(PyLong_FromLong(0));
    if (!level) return nullptr;
    PyObject *args[5] = {name, globals, locals, fromlist, level.get()};
    return PyObject_Vectorcall(import.get(), args, 5, nullptr);
}

// An entry of a module's namespace, borrowed; a module object made without
// ModuleType.__init__ has no namespace dict and so no entries.
PyObject *namespace_entry(PyObject *module, PyObject *key) {
    PyObject *d = PyModule_GetDict(module);
    return d ? PyDict_GetItemWithError(d, key) : nullptr;
}

int namespace_contains(PyObject *module, PyObject *key) {
    PyObject *d = PyModule_GetDict(module);
    return d ? PyDict_Contains(d, key) : 0;
}

// Package of module r for the from-import fallback. Sets *package to a new
// reference, or leaves it null when there is none; -1 on error.
int package_name(PyObject *r, Ref *package) {
    Ref pkg = Ref::borrow(namespace_entry(r, names.__package__));
    if (!pkg && PyErr_Occurred()) return -1;
    Ref spec = Ref::borrow(namespace_entry(r, names.__spec__));
    if (!spec && PyErr_Occurred()) return -1;
    Ref result;
    if (pkg && pkg.get() != Py_None) {
        if (!PyUnicode_Check(pkg.get())) {
            PyErr_SetString(PyExc_TypeError, "package must be a string");
            return -1;
        }
        if (spec && spec.get() != Py_None) {
            Ref parent = Ref::steal(PyObject_GetAttr(spec.get(), names.parent));
            if (!parent) return -1;
            int eq = PyObject_RichCompareBool(pkg.get(), parent.get(), Py_EQ);
            if (eq < 0) return -1;
            if (eq == 0 && PyErr_WarnEx(PyExc_ImportWarning, "__package__ != __spec__.parent", 1) < 0) return -1;
        }
        result = std::move(pkg);
    } else if (spec && spec.get() != Py_None) {
        result = Ref::steal(PyObject_GetAttr(spec.get(), names.parent));
        if (!result) return -1;
        if (!PyUnicode_Check(result.get())) {
            PyErr_SetString(PyExc_TypeError, "__spec__.parent must be a string");
            return -1;
        }
    } else {
        if (PyErr_WarnEx(PyExc_ImportWarning,
                         "can't resolve package from __spec__ or __package__, falling back on __name__ and __path__",
                         1) < 0)
            return -1;
        Ref name = Ref::borrow(namespace_entry(r, names.__name__));
        if (!name) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "'__name__' not in globals");
            return -1;
        }
        if (!PyUnicode_Check(name.get())) {
            PyErr_SetString(PyExc_TypeError, "__name__ must be a string");
            return -1;
        }
        int has_path = namespace_contains(r, names.__path__);
        if (has_path < 0) return -1;
        if (has_path) {
            result = std::move(name);
        } else {
            Py_ssize_t dot = PyUnicode_FindChar(name.get(), '.', 0, PyUnicode_GET_LENGTH(name.get()), -1);
            if (dot == -2) return -1;
            if (dot >= 0) {
                result = Ref::steal(PyUnicode_Substring(name.get(), 0, dot));
                if (!result) return -1;
            }
        }
    }
    if (result && PyUnicode_GET_LENGTH(result.get()) > 0) *package = std::move(result);
    return 0;
}

PyObject *cannot_import(PyObject *r, PyObject *name) {
    Ref module_name = Ref::steal(PyObject_GetAttr(r, names.__name__));
    if (!module_name) {
        PyErr_Clear();
        module_name = Ref::steal(PyUnicode_FromString("<unknown module name>"));
        if (!module_name) return nullptr;
    }
    Ref location;
    if (PyModule_Check(r)) {
        PyObject *file = namespace_entry(r, names.__file__);
        if (!file && PyErr_Occurred()) return nullptr;
        if (file && PyUnicode_Check(file)) location = Ref::borrow(file);
    }
    if (!location && !(location = Ref::steal(PyUnicode_FromString("unknown location")))) return nullptr;
    // Formatted first: an exception raised by a repr passes on unchanged.
    Ref message = Ref::steal(
        PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, module_name.get(), location.get()));
    if (!message) return nullptr;
    PyErr_SetObject(PyExc_ImportError, message.get());
    return nullptr;
}

// One name of a from-import: the attribute, else the submodule, else ImportError.
PyObject *import_from(PyObject *ns, PyObject *r, PyObject *name) {
    if (PyModule_Check(r)) {
        PyObject *v = PyObject_GetAttr(r, name);
        if (v || !PyErr_ExceptionMatches(PyExc_AttributeError)) return v;
        PyErr_Clear();
        Ref package;
        if (package_name(r, &package) < 0) return nullptr;
        if (package) {
            Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
            Ref empty = Ref::steal(PyTuple_New(0));
            if (!full || !empty) return nullptr;
            Ref sub = Ref::steal(import_call(full.get(), ns, ns, empty.get()));
            if (sub) {
                sub = Ref();
                PyObject *m = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get());
                if (m) return Ref::borrow(m).release();
                if (PyErr_Occurred()) return nullptr;
            } else {
                PyErr_Clear();
            }
        }
    }
    PyObject *v = PyObject_GetAttr(r, name);
    if (v || !PyErr_ExceptionMatches(PyExc_AttributeError)) return v;
    PyErr_Clear();
    return cannot_import(r, name);
}

int plain_import(PyObject *ns, const char *module, PyObject *bind_as) {
    Ref name = Ref::steal(PyUnicode_FromString(module));
    if (!name) return -1;
    Ref result = Ref::steal(import_call(name.get(), ns, Py_None, Py_None));
    if (!result) return -1;
    return PyDict_SetItem(ns, bind_as, result.get());
}

// from module import names[i] as bind_as[i], binding each before the next.
int from_import(PyObject *ns, const char *module, std::initializer_list<PyObject *> imported,
                std::initializer_list<PyObject *> bind_as) {
    Ref name = Ref::steal(PyUnicode_FromString(module));
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(imported.size())));
    if (!name || !fromlist) return -1;
    Py_ssize_t i = 0;
    for (PyObject *n : imported) {
        Py_INCREF(n);
        PyTuple_SET_ITEM(fromlist.get(), i++, n);
    }
    Ref r = Ref::steal(import_call(name.get(), ns, Py_None, fromlist.get()));
    if (!r) return -1;
    auto target = bind_as.begin();
    for (PyObject *n : imported) {
        Ref value = Ref::steal(import_from(ns, r.get(), n));
        if (!value || PyDict_SetItem(ns, *target++, value.get()) < 0) return -1;
    }
    return 0;
}

int bind_made(PyObject *ns, PyObject *name, PyObject *made) {
    if (!made) return -1;
    int rc = PyDict_SetItem(ns, name, made);
    Py_DECREF(made);
    return rc;
}

// os is imported through the interpreter's own import once per interpreter.
PyObject *import_os() { return PyImport_ImportModule("os"); }

}  // namespace

int run_module_statements(Frame &f) {
    // The class cells of LocalFirefox and GcrFirefox exist from the start.
    Ref local_cell = Ref::steal(PyCell_New(nullptr));
    Ref gcr_cell = Ref::steal(PyCell_New(nullptr));
    if (!local_cell || !gcr_cell) return 1;

    PyObject *ns = f.globals();
    f.line(1);
    if (plain_import(ns, "time", names.time) < 0) return 1;
    if (bind_made(ns, names.os, interpreter_kept(names.kept_os, import_os)) < 0) return 1;
    f.line(3);
    if (from_import(ns, "base64", {names.b64encode}, {names.b64encode}) < 0) return 3;
    f.line(4);
    if (from_import(ns, "shutil", {names.copytree, names.rmtree}, {names.copytree, names.rmtree}) < 0) return 4;
    f.line(5);
    if (plain_import(ns, "platform", names.platform) < 0) return 5;
    f.line(6);
    if (plain_import(ns, "google.auth", names.google) < 0) return 6;
    f.line(7);
    if (plain_import(ns, "google.oauth2.id_token", names.google) < 0) return 7;
    f.line(8);
    if (plain_import(ns, "google.auth.transport.requests", names.google) < 0) return 8;
    f.line(9);
    if (from_import(ns, "selenium", {names.webdriver}, {names.webdriver}) < 0) return 9;
    f.line(10);
    if (from_import(ns, "selenium.webdriver.firefox.options", {names.Options}, {names.FirefoxOptions}) < 0) return 10;
    f.line(11);
    if (from_import(ns, "selenium.webdriver", {names.FirefoxProfile}, {names.FirefoxProfile}) < 0) return 11;
    f.line(12);
    if (from_import(ns, "selenium.webdriver.common.by", {names.By}, {names.By}) < 0) return 12;
    f.line(13);
    if (from_import(ns, "selenium.webdriver.remote", {names.remote_connection}, {names.remote_connection}) < 0)
        return 13;
    f.line(14);
    if (from_import(ns, "selenium.webdriver.common.keys", {names.Keys}, {names.Keys}) < 0) return 14;
    f.line(15);
    if (from_import(ns, "bs4", {names.BeautifulSoup}, {names.BeautifulSoup}) < 0) return 15;

    // No line is recorded for the definition: it fails only for lack of memory.
    if (bind_made(ns, names.get_auth_token, make_get_auth_token(ns)) < 0) return 15;
    f.line(29);
    if (bind_made(ns, names.Firefox, firefox_class_statement(f)) < 0) return 29;
    f.line(42);
    if (bind_made(ns, names.LocalFirefox, local_firefox_class_statement(f, local_cell.get())) < 0) return 42;
    f.line(51);
    if (bind_made(ns, names.GcrFirefox, gcr_firefox_class_statement(f, gcr_cell.get())) < 0) return 51;
    return 0;
}

}  // namespace ff
