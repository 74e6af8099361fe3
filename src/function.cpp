// The function type: attributes, method binding and argument binding.
//
// Calls come in through vectorcall; the arguments are bound straight into
// the body's array of variable values, in the order of the code object's
// variable names, with no tuple or dict of arguments (but the new kwargs dict
// of a function that takes **kwargs).
#include "function.hpp"

#include <structmember.h>

#include "module.hpp"

namespace ff {

namespace {

Function *as_function(PyObject *op) { return reinterpret_cast<Function *>(op); }

// Index of the parameter named key among the first n variable names, or -1.
Py_ssize_t find_parameter(PyObject *varnames, Py_ssize_t n, PyObject *key) {
    // The parameter names are interned, so a keyword written in source code is normally the very
    // same object and this pass finds it without comparing text.
    for (Py_ssize_t j = 0; j < n; j++)
        if (PyTuple_GET_ITEM(varnames, j) == key) return j;
    // The second pass catches strings that are equal but distinct, such as keys built at run time
    // and passed through **.
    for (Py_ssize_t j = 0; j < n; j++)
        if (PyUnicode_Compare(PyTuple_GET_ITEM(varnames, j), key) == 0) return j;
    return -1;
}

// This message shows the qualified name, while the ones for missing, unexpected and surplus
// arguments show the plain name. Both are read from the function, so assigning __name__ or
// __qualname__ changes them.
void multiple_values_error(Function *fn, PyObject *param) {
    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", fn->qualname, param);
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
void missing_arguments_error(Function *fn, PyObject *varnames, const Py_ssize_t *missing, Py_ssize_t count) {
    // Needs a count of at least 1. If building the text fails, the function returns early and the
    // exception of that failure stands in place of the TypeError.
    Ref reprs = Ref::steal(PyList_New(count));
    if (!reprs) return;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *r = PyObject_Repr(PyTuple_GET_ITEM(varnames, missing[i]));
        if (!r) return;
        PyList_SET_ITEM(reprs.get(), i, r);
    }
    Ref text;
    if (count == 1) {
        text = Ref::borrow(PyList_GET_ITEM(reprs.get(), 0));
    } else if (count == 2) {
        text = Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(reprs.get(), 0),
                                               PyList_GET_ITEM(reprs.get(), 1)));
    } else {
        // For three or more names, all but the last are joined by commas. With a, b and c missing,
        // head holds 'a' and 'b', joined is 'a', 'b' and the text becomes 'a', 'b', and 'c'.
        Ref head = Ref::steal(PyList_GetSlice(reprs.get(), 0, count - 1));
        Ref sep = Ref::steal(PyUnicode_FromString(", "));
        if (!head || !sep) return;
        Ref joined = Ref::steal(PyUnicode_Join(sep.get(), head.get()));
        if (!joined) return;
        text = Ref::steal(PyUnicode_FromFormat("%U, and %U", joined.get(),
                                               PyList_GET_ITEM(reprs.get(), count - 1)));
    }
    if (!text) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", fn->name,
                 count, count == 1 ? "" : "s", text.get());
}

// Binds a call's arguments into vars; on failure some slots may be filled
// (the caller releases them) and the TypeError is set.
int bind_arguments(Function *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **vars) {
    // Binding goes in a fixed order: keywords, positionals, the surplus check, defaults, the
    // missing check and last the kwargs dict. The order decides which error is reported when a
    // call has several. Every slot must be null on entry, since a filled slot is what marks a
    // parameter as already given.
    PyCodeObject *co = fn->slot->code;
    PyObject *varnames = co->co_varnames;
    const Py_ssize_t n = co->co_argcount;
    const bool varkw = (co->co_flags & CO_VARKEYWORDS) != 0;

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            // In a vectorcall the keyword values follow the positional ones: with nargs = 2, the
            // first keyword's value is args[2].
            PyObject *value = args[nargs + k];
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return -1;
            }
            Py_ssize_t j = find_parameter(varnames, n, key);
            if (j >= 0) {
                if (vars[j]) {
                    multiple_values_error(fn, PyTuple_GET_ITEM(varnames, j));
                    return -1;
                }
                Py_INCREF(value);
                vars[j] = value;
            } else if (varkw) {
                // The kwargs dict has the slot right after the parameters and is made at the first
                // extra keyword. For Firefox.__init__, n is 5, so an extra foo=1 puts {'foo': 1}
                // into vars[5].
                if (!vars[n] && !(vars[n] = PyDict_New())) return -1;
                if (PyDict_SetItem(vars[n], key, value) < 0) return -1;
            } else {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn->name, key);
                return -1;
            }
        }
    }

    // Surplus positionals are left out of the copy, which would otherwise run past the parameter
    // slots. They are reported below, after any clash with a keyword.
    const Py_ssize_t npos = nargs < n ? nargs : n;
    for (Py_ssize_t i = 0; i < npos; i++) {
        // The slot can only have been filled by a keyword. For a function with parameters a and b,
        // the call f(1, a=2) first puts 2 into slot 0 and is then caught here.
        if (vars[i]) {
            multiple_values_error(fn, PyTuple_GET_ITEM(varnames, i));
            return -1;
        }
        Py_INCREF(args[i]);
        vars[i] = args[i];
    }

    const Py_ssize_t ndefaults = fn->defaults ? PyTuple_GET_SIZE(fn->defaults) : 0;
    // The counts include self for a bound method. Calling get_screen_shot on an instance with two
    // file names gives nargs = 3 and n = 2: takes 2 positional arguments but 3 were given.
    if (nargs > n) {
        if (ndefaults)
            PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional argument%s but %zd%s were given",
                         fn->name, n - ndefaults, n, n == 1 ? "" : "s", nargs, "");
        else
            PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd%s were given",
                         fn->name, n, n == 1 ? "" : "s", nargs, "");
        return -1;
    }

    // Defaults belong to the last parameters and fill only the slots still empty. With n = 5 and
    // two defaults, j runs over 3 and 4 and takes default items 0 and 1. Without defaults the loop
    // does not run, so fn->defaults is not touched when it is null.
    for (Py_ssize_t j = n - ndefaults; j < n; j++) {
        if (!vars[j]) {
            PyObject *d = PyTuple_GET_ITEM(fn->defaults, j - (n - ndefaults));
            Py_INCREF(d);
            vars[j] = d;
        }
    }
    // MAX_VARS bounds every code object's variables, so it also has room for all parameters
    // missing at once. Indexes are gathered in order, which gives the error text the order of the
    // signature.
    Py_ssize_t missing[MAX_VARS];
    Py_ssize_t nmissing = 0;
    for (Py_ssize_t i = 0; i < n; i++)
        if (!vars[i]) missing[nmissing++] = i;
    if (nmissing) {
        missing_arguments_error(fn, varnames, missing, nmissing);
        return -1;
    }
    // A function that takes **kwargs gets a dict even if the call had no extra keywords, so its
    // body need not test for null.
    if (varkw && !vars[n] && !(vars[n] = PyDict_New())) return -1;
    return 0;
}

PyObject *func_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Function *fn = as_function(callable);
    const CodeSlot &slot = *fn->slot;
    PyObject *vars[MAX_VARS] = {};
    PyObject *result = nullptr;
    if (bind_arguments(fn, args, PyVectorcall_NARGS(nargsf), kwnames, vars) == 0) {
        for (int j = 0; j < slot.nfree; j++) {
            PyObject *cell = PyTuple_GET_ITEM(fn->closure, j);
            Py_INCREF(cell);
            vars[slot.free_var[j]] = cell;
        }
        // The interpreter's own recursion guard, as for a def function.
        if (Py_EnterRecursiveCall("") == 0) {
            result = fn->body(fn, vars);
            Py_LeaveRecursiveCall();
        }
    }
    for (int i = 0; i < slot.nvars; i++) Py_XDECREF(vars[i]);
    return result;
}

// Getters must return a new reference, so None is counted as well.
PyObject *none_or(PyObject *v) {
    if (!v) v = Py_None;
    Py_INCREF(v);
    return v;
}

// Deleting an attribute also goes through the setter, so this refuses both assignment and
// deletion.
int readonly(PyObject *, PyObject *, void *) {
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

PyObject *func_get_code(PyObject *op, void *) {
    PyObject *code = reinterpret_cast<PyObject *>(as_function(op)->slot->code);
    Py_INCREF(code);
    return code;
}

PyObject *func_get_defaults(PyObject *op, void *) { return none_or(as_function(op)->defaults); }

PyObject *func_get_kwdefaults(PyObject *op, void *) { return none_or(as_function(op)->kwdefaults); }

// Deletion arrives as a null value and is treated like None: both empty the field. The dict is
// only kept for reading back; bind_arguments does not consult it, as the code objects have no
// keyword-only parameters.
int func_set_kwdefaults(PyObject *op, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(op)->kwdefaults, value);
    return 0;
}

PyObject *func_get_annotations(PyObject *op, void *) {
    Function *fn = as_function(op);
    // The dict is made at the first reading and then kept, so changes made through the returned
    // object are seen by later readers.
    if (!fn->annotations && !(fn->annotations = PyDict_New())) return nullptr;
    Py_INCREF(fn->annotations);
    return fn->annotations;
}

int func_set_annotations(PyObject *op, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    // The new reference is taken before the old one is dropped, so assigning the dict that is
    // already there does not free it.
    Py_XINCREF(value);
    Py_XSETREF(as_function(op)->annotations, value);
    return 0;
}

PyObject *func_get_name(PyObject *op, void *) { return none_or(as_function(op)->name); }

int func_set_name(PyObject *op, PyObject *value, void *) {
    // A null value means deletion, which is refused along with non-strings. The field therefore
    // stays a string that the %U formats in the error messages can take.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(as_function(op)->name, value);
    return 0;
}

PyObject *func_get_qualname(PyObject *op, void *) { return none_or(as_function(op)->qualname); }

int func_set_qualname(PyObject *op, PyObject *value, void *) {
    // The same rule as for __name__ holds here; the repr, __reduce__ and the multiple-values
    // message all rely on a string.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(as_function(op)->qualname, value);
    return 0;
}

PyObject *func_get_doc(PyObject *op, void *) { return none_or(as_function(op)->doc); }

// Any object is accepted. After deletion the field is null and reads as None.
int func_set_doc(PyObject *op, PyObject *value, void *) {
    Py_XINCREF(value);
    Py_XSETREF(as_function(op)->doc, value);
    return 0;
}

// An assigned __module__ lives in __dict__; otherwise it is the current
// __name__ in the function's globals.
PyObject *func_get_module(PyObject *op, void *) {
    Function *fn = as_function(op);
    if (fn->dict) {
        PyObject *v = PyDict_GetItemWithError(fn->dict, names.__module__);
        if (v) return Ref::borrow(v).release();
        if (PyErr_Occurred()) return nullptr;
    }
    PyObject *v = PyDict_GetItemWithError(fn->globals, names.__name__);
    if (!v && PyErr_Occurred()) return nullptr;
    return none_or(v);
}

int func_set_module(PyObject *op, PyObject *value, void *) {
    Function *fn = as_function(op);
    if (!fn->dict && !(fn->dict = PyDict_New())) return -1;
    if (value) return PyDict_SetItem(fn->dict, names.__module__, value);
    // Deleting an assigned __module__ brings back the module's own name. If none was assigned, the
    // KeyError is dropped and the deletion counts as done; other errors remain pending and give
    // -1.
    if (PyDict_DelItem(fn->dict, names.__module__) < 0 && PyErr_ExceptionMatches(PyExc_KeyError))
        PyErr_Clear();
    return PyErr_Occurred() ? -1 : 0;
}

PyObject *func_get_globals(PyObject *op, void *) { return Ref::borrow(as_function(op)->globals).release(); }

PyObject *func_get_closure(PyObject *op, void *) {
    Function *fn = as_function(op);
    if (!fn->closure) Py_RETURN_NONE;
    // A new tuple at each reading (a full slice would hand back the same one).
    const Py_ssize_t n = PyTuple_GET_SIZE(fn->closure);
    PyObject *t = PyTuple_New(n);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        // The tuple is new but the cells are the function's own, so a change to a cell's contents
        // reaches the running methods.
        PyObject *cell = PyTuple_GET_ITEM(fn->closure, i);
        Py_INCREF(cell);
        PyTuple_SET_ITEM(t, i, cell);
    }
    return t;
}

// The new dict replaces the old one whole. An assigned __module__ goes with it unless the new dict
// has that key too.
int func_set_dict(PyObject *op, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(as_function(op)->dict, value);
    return 0;
}

PyGetSetDef func_getset[] = {
    {"__code__", func_get_code, readonly, nullptr, nullptr},
    {"__defaults__", func_get_defaults, readonly, nullptr, nullptr},
    {"__kwdefaults__", func_get_kwdefaults, func_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", func_get_annotations, func_set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, func_set_dict, nullptr, nullptr},
    {"__name__", func_get_name, func_set_name, nullptr, nullptr},
    {"__qualname__", func_get_qualname, func_set_qualname, nullptr, nullptr},
    {"__doc__", func_get_doc, func_set_doc, nullptr, nullptr},
    {"__module__", func_get_module, func_set_module, nullptr, nullptr},
    {"__globals__", func_get_globals, readonly, nullptr, nullptr},
    {"__closure__", func_get_closure, readonly, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// pickle and copy store a function by reference: its qualified name.
PyObject *func_reduce(PyObject *op, PyObject *) { return none_or(as_function(op)->qualname); }

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Access through the class passes no instance and yields the plain function; access through an
// instance yields a bound method, which puts that instance in front of the positional arguments.
PyObject *func_descr_get(PyObject *op, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(op);
        return op;
    }
    return PyMethod_New(op, obj);
}

PyObject *func_repr(PyObject *op) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(op)->qualname, op);
}

int func_traverse(PyObject *op, visitproc visit, void *arg) {
    Function *fn = as_function(op);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->closure);
    Py_VISIT(fn->dict);
    return 0;
}

int func_clear(PyObject *op) {
    Function *fn = as_function(op);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->closure);
    Py_CLEAR(fn->dict);
    return 0;
}

void func_dealloc(PyObject *op) {
    // Untracking comes first so that the collector cannot traverse a function being torn down.
    // Weak references are cleared before the fields go, and the memory is freed last.
    PyObject_GC_UnTrack(op);
    if (as_function(op)->weakreflist) PyObject_ClearWeakRefs(op);
    func_clear(op);
    PyObject_GC_Del(op);
}

}  // namespace

// The vectorcall offset points at the field that function_new fills, and PyVectorcall_Call sends
// tp_call through that same entry. The method-descriptor flag lets the interpreter call a method
// with self as first argument without making a bound method. With no tp_new on a static type,
// Python code cannot create instances by calling it.
PyTypeObject Function_Type = {
    PyVarObject_HEAD_INIT(&PyType_Type, 0)
    "firefox.function",                       /* tp_name */
    sizeof(Function),                         /* tp_basicsize */
    0,                                        /* tp_itemsize */
    func_dealloc,                             /* tp_dealloc */
    offsetof(Function, vectorcall),           /* tp_vectorcall_offset */
    nullptr,                                  /* tp_getattr */
    nullptr,                                  /* tp_setattr */
    nullptr,                                  /* tp_as_async */
    func_repr,                                /* tp_repr */
    nullptr,                                  /* tp_as_number */
    nullptr,                                  /* tp_as_sequence */
    nullptr,                                  /* tp_as_mapping */
    nullptr,                                  /* tp_hash */
    PyVectorcall_Call,                        /* tp_call */
    nullptr,                                  /* tp_str */
    PyObject_GenericGetAttr,                  /* tp_getattro */
    PyObject_GenericSetAttr,                  /* tp_setattro */
    nullptr,                                  /* tp_as_buffer */
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,         /* tp_flags */
    nullptr,                                  /* tp_doc */
    func_traverse,                            /* tp_traverse */
    func_clear,                               /* tp_clear */
    nullptr,                                  /* tp_richcompare */
    offsetof(Function, weakreflist),          /* tp_weaklistoffset */
    nullptr,                                  /* tp_iter */
    nullptr,                                  /* tp_iternext */
    func_methods,                             /* tp_methods */
    nullptr,                                  /* tp_members */
    func_getset,                              /* tp_getset */
    nullptr,                                  /* tp_base */
    nullptr,                                  /* tp_dict */
    func_descr_get,                           /* tp_descr_get */
    nullptr,                                  /* tp_descr_set */
    offsetof(Function, dict),                 /* tp_dictoffset */
    nullptr,                                  /* tp_init */
    nullptr,                                  /* tp_alloc */
    nullptr,                                  /* tp_new */
    nullptr,                                  /* tp_free */
    nullptr,                                  /* tp_is_gc */
    nullptr,                                  /* tp_bases */
    nullptr,                                  /* tp_mro */
    nullptr,                                  /* tp_cache */
    nullptr,                                  /* tp_subclasses */
    nullptr,                                  /* tp_weaklist */
    nullptr,                                  /* tp_del */
    0,                                        /* tp_version_tag */
    nullptr,                                  /* tp_finalize */
    nullptr,                                  /* tp_vectorcall */
};

PyObject *function_new(BodyFn body, CodeId code, PyObject *globals, PyObject *name, PyObject *qualname,
                       PyObject *defaults, PyObject *annotations, PyObject *doc, PyObject *closure) {
    Function *fn = PyObject_GC_New(Function, &Function_Type);
    if (!fn) {
        Py_XDECREF(annotations);
        Py_XDECREF(closure);
        return nullptr;
    }
    // No failures from this point on.
    fn->vectorcall = func_vectorcall;
    fn->body = body;
    fn->slot = &codes[code];
    Py_INCREF(name);
    fn->name = name;
    fn->qualname = qualname ? qualname : name;
    Py_INCREF(fn->qualname);
    Py_XINCREF(defaults);
    fn->defaults = defaults;
    fn->kwdefaults = nullptr;
    fn->annotations = annotations;
    Py_INCREF(globals);
    fn->globals = globals;
    Py_XINCREF(doc);
    fn->doc = doc;
    fn->closure = closure;
    fn->dict = nullptr;
    fn->weakreflist = nullptr;
    PyObject_GC_Track(fn);
    return reinterpret_cast<PyObject *>(fn);
}

}  // namespace ff
