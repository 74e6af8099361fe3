// PyInit_firefox and the start-up of the module namespace: the one-time
// preparation, the import attributes, the module frame, the clean-up after a
// failed body, and the one-shot restoration of __file__ after the import.
#include <dlfcn.h>
#include <libgen.h>

#include <cstdlib>
#include <cstring>

#include "bodies.hpp"
#include "function.hpp"
#include "module.hpp"

PyMODINIT_FUNC PyInit_firefox(void);

namespace ff {

namespace {

// The name used when no package context is given: "firefox", or (our own
// copy of) the last package context seen.
const char *remembered_name = "firefox";

bool remember_name(const char *context) {
    if (strcmp(context, remembered_name) == 0) return true;
    char *copy = strdup(context);
    if (!copy) {
        PyErr_NoMemory();
        return false;
    }
    // The module definition may still point at the old text until it is
    // rewritten below; the old copy is not freed (a few bytes per name change).
    remembered_name = copy;
    return true;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // m_name, written before every creation
    nullptr,  // m_doc
    -1,       // m_size: state lives in process-wide variables
    nullptr,  // m_methods
    nullptr,  // m_slots
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

// After the entry returns, the extension loader writes the shared object's
// path into __file__. Each module object the entry returned carries this
// subtype of the module type until its first attribute assignment or
// deletion, which writes back the __file__ value kept for that object and
// gives the object back the type it had. No other module object is touched.
PyTypeObject Restoring_Type;

// The module objects still armed, with what each needs to be restored.
struct Armed {
    PyObject *module;    // borrowed: the item goes when the module does
    PyObject *file;      // the kept __file__ value
    PyTypeObject *type;  // the module's own type (a subclass someone assigned, too)
    Armed *next;
};
Armed *armed = nullptr;

bool arm_restoration(PyObject *module, PyObject *file) {
    PyTypeObject *type = Py_TYPE(module);
    // Only a type with the module's layout can be stood in for.
    if (!PyType_IsSubtype(type, &PyModule_Type) || type->tp_basicsize != PyModule_Type.tp_basicsize) return true;
    Armed *a = PyMem_New(Armed, 1);
    if (!a) {
        PyErr_NoMemory();
        return false;
    }
    Py_INCREF(file);
    *a = Armed{module, file, type, armed};
    armed = a;
    // The module keeps its reference to a subclass it had; it goes back with the type.
    Py_SET_TYPE(module, &Restoring_Type);
    return true;
}

// Gives the module back its own type; returns its kept __file__ value (new
// reference), or null for an object that is not armed.
PyObject *disarm(PyObject *module) {
    for (Armed **p = &armed; *p; p = &(*p)->next) {
        Armed *a = *p;
        if (a->module != module) continue;
        *p = a->next;
        Py_SET_TYPE(module, a->type);
        PyObject *file = a->file;
        PyMem_Free(a);
        return file;
    }
    // Given this type by a __class__ assignment: it holds no type reference.
    Py_SET_TYPE(module, &PyModule_Type);
    return nullptr;
}

int restoring_setattro(PyObject *module, PyObject *name, PyObject *value) {
    Ref file = Ref::steal(disarm(module));
    if (file && PyDict_SetItem(PyModule_GetDict(module), names.__file__, file.get()) < 0) return -1;
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__spec__") == 0) return 0;
    return Py_TYPE(module)->tp_setattro(module, name, value);
}

void restoring_dealloc(PyObject *module) {
    Py_XDECREF(disarm(module));
    Py_TYPE(module)->tp_dealloc(module);
}

bool ready_restoring_type() {
    Restoring_Type.tp_name = "module";
    Restoring_Type.tp_basicsize = PyModule_Type.tp_basicsize;
    // The GC flag and slots come from the base: setting the flag here would
    // stop PyType_Ready from inheriting tp_traverse and tp_clear.
    Restoring_Type.tp_flags = Py_TPFLAGS_DEFAULT;
    Restoring_Type.tp_base = &PyModule_Type;
    Restoring_Type.tp_setattro = restoring_setattro;
    Restoring_Type.tp_dealloc = restoring_dealloc;
    Py_SET_TYPE(&Restoring_Type, &PyType_Type);
    Py_SET_REFCNT(&Restoring_Type, 1);
    return PyType_Ready(&Restoring_Type) == 0;
}

// dirname of the loaded shared object + "/firefox.py".
bool make_file_names() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&PyInit_firefox), &info) || !info.dli_fname) {
        PyErr_SetString(PyExc_ImportError, "cannot find the path of the module's shared object");
        return false;
    }
    char *copy = strdup(info.dli_fname);  // dirname may write into its argument
    if (!copy) {
        PyErr_NoMemory();
        return false;
    }
    const char *dir = dirname(copy);
    Ref dir_str = Ref::steal(PyUnicode_DecodeUTF8(dir, static_cast<Py_ssize_t>(strlen(dir)), nullptr));
    free(copy);
    if (!dir_str) return false;
    Ref tail = Ref::steal(PyUnicode_FromString("/firefox.py"));
    if (!tail) return false;
    state.file_name = PyUnicode_Concat(dir_str.get(), tail.get());
    state.so_path = PyUnicode_DecodeFSDefault(info.dli_fname);
    return state.file_name && state.so_path;
}

bool prepare() {
    if (!make_names()) return false;
    if (!make_file_names() || !make_code_objects(state.file_name)) return false;
    if (PyType_Ready(&Function_Type) < 0 || !ready_restoring_type()) return false;
    state.prepared = true;
    return true;
}

// Removes the module's sys.modules item, keeping any pending exception.
void forget_module(PyObject *module) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // The module's own name (the prepared names may not exist yet).
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (name && PyObject_DelItem(PyImport_GetModuleDict(), name.get()) < 0) PyErr_Clear();
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

// importlib._bootstrap of the running interpreter: taken from sys.modules,
// where the interpreter put it at start-up (without calling __import__),
// and imported only when it is missing there.
PyObject *find_bootstrap() {
    for (const char *name : {"importlib._bootstrap", "_frozen_importlib"}) {
        Ref key = Ref::steal(PyUnicode_FromString(name));
        if (!key) return nullptr;
        PyObject *m = PyImport_GetModule(key.get());
        if (m || PyErr_Occurred()) return m;
    }
    return PyImport_ImportModule("importlib._bootstrap");
}

PyObject *bootstrap_module() { return interpreter_kept(names.kept_bootstrap, find_bootstrap); }

// The interpreter's loader for extension module files, for the module name.
PyObject *make_loader(PyObject *bootstrap, PyObject *name) {
    Ref external = Ref::steal(PyObject_GetAttrString(bootstrap, "_bootstrap_external"));
    if (!external) return nullptr;
    Ref loader_type = Ref::steal(PyObject_GetAttrString(external.get(), "ExtensionFileLoader"));
    if (!loader_type) return nullptr;
    return PyObject_CallFunctionObjArgs(loader_type.get(), name, state.so_path, nullptr);
}

// Steps before the module frame: __package__, __builtins__, __loader__,
// __spec__, __doc__, __file__.
int startup_attributes(PyObject *module, PyObject *ns) {
    // Borrowed, held by our own reference: the steps below run code that could rebind it.
    Ref name = Ref::borrow(PyDict_GetItemWithError(ns, names.__name__));
    if (!name) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module has no __name__");
        return -1;
    }
    if (PyUnicode_Check(name.get())) {
        Py_ssize_t dot = PyUnicode_FindChar(name.get(), '.', 0, PyUnicode_GET_LENGTH(name.get()), -1);
        if (dot == -2) return -1;
        if (dot >= 0) {
            Ref package = Ref::steal(PyUnicode_Substring(name.get(), 0, dot));
            if (!package || PyDict_SetItem(ns, names.__package__, package.get()) < 0) return -1;
        }
    }
    int has_builtins = PyDict_Contains(ns, names.__builtins__);
    if (has_builtins < 0 || (!has_builtins && PyDict_SetItem(ns, names.__builtins__, interpreter_builtins()) < 0))
        return -1;
    Ref bootstrap = Ref::steal(bootstrap_module());
    if (!bootstrap) return -1;
    Ref loader = Ref::steal(make_loader(bootstrap.get(), name.get()));
    if (!loader || PyDict_SetItem(ns, names.__loader__, loader.get()) < 0) return -1;

    Ref spec_from_module = Ref::steal(PyObject_GetAttr(bootstrap.get(), names._spec_from_module));
    if (!spec_from_module) return -1;
    Ref spec = Ref::steal(PyObject_CallOneArg(spec_from_module.get(), module));
    if (!spec || PyObject_SetAttr(spec.get(), names._initializing, Py_True) < 0 ||
        PyDict_SetItem(ns, names.__spec__, spec.get()) < 0 || PyDict_SetItem(ns, names.__doc__, Py_None) < 0 ||
        PyDict_SetItem(ns, names.__file__, state.file_name) < 0)
        return -1;
    return 0;
}

int set_spec_attribute(PyObject *ns, PyObject *name, PyObject *value) {
    Ref spec = Ref::steal(lookup_global(ns, names.__spec__));
    if (!spec) return -1;
    return PyObject_SetAttr(spec.get(), name, value);
}

// The module body: start-up steps, then the statements in the module frame.
// Returns the module as a new reference, or null after its own clean-up.
PyObject *run_module(PyObject *module) {
    PyObject *ns = PyModule_GetDict(module);  // borrowed: the module keeps it
    if (!state.prepared && !prepare()) {
        forget_module(module);
        return nullptr;
    }
    if (startup_attributes(module, ns) < 0) {
        forget_module(module);
        return nullptr;
    }

    Frame frame;
    if (!frame.enter_module(codes[CODE_MODULE], ns)) {
        forget_module(module);
        return nullptr;
    }
    int line = 0;
    if (set_spec_attribute(ns, names.origin, state.file_name) < 0 ||
        set_spec_attribute(ns, names.has_location, Py_True) < 0 ||
        PyDict_SetItem(ns, names.__cached__, Py_None) < 0)
        line = 1;
    else
        line = run_module_statements(frame);
    if (line) {
        frame.fail(line, nullptr);
        forget_module(module);
        return nullptr;
    }
    frame.done(nullptr);
    Py_INCREF(module);
    return module;
}

}  // namespace

}  // namespace ff

PyMODINIT_FUNC PyInit_firefox(void) {
    using namespace ff;
    if (_Py_PackageContext && !remember_name(_Py_PackageContext)) return nullptr;
    module_def.m_name = remembered_name;
    Ref module = Ref::steal(PyModule_Create2(&module_def, 1013));
    if (!module) return nullptr;
    Ref key = Ref::steal(PyUnicode_FromString(remembered_name));
    if (!key || PyObject_SetItem(PyImport_GetModuleDict(), key.get(), module.get()) < 0) return nullptr;
    key = Ref();

    Ref result = Ref::steal(run_module(module.get()));
    if (!result) return nullptr;
    PyObject *file = PyDict_GetItemWithError(PyModule_GetDict(result.get()), names.__file__);
    PyErr_Clear();
    if (file && !arm_restoration(result.get(), file)) {
        forget_module(result.get());
        return nullptr;
    }
    return result.release();
}
