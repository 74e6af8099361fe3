// The class-creation procedure: bases and __mro_entries__, the metaclass,
// __prepare__, the class body in its own frame, __orig_bases__, the
// metaclass call and the class cell.
//
// Unlike the interpreter's class statement, no __classcell__ entry is put in
// the namespace: the cell is filled after the metaclass has returned.
#include "class_creation.hpp"

#include "module.hpp"

namespace ff {

namespace {

// getattr-style presence test: any exception counts as "absent".
bool has_attribute(PyObject *obj, PyObject *name) {
    // The attribute value itself is dropped, so a caller that needs it fetches it again. Clearing
    // the exception leaves none pending for the calls that follow.
    PyObject *v = PyObject_GetAttr(obj, name);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(v);
    return true;
}

// Builds the tuple of real bases. A type is kept as it is, as is an object without
// __mro_entries__; any other object is replaced by the items its __mro_entries__ returns. With
// written (A, g) and g returning (B, C), the result is (A, B, C); an empty answer drops g.
PyObject *resolve_bases(PyObject *written) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(written);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *base = PyTuple_GET_ITEM(written, i);
        if (PyType_Check(base) || !has_attribute(base, names.__mro_entries__)) {
            if (PyList_Append(list.get(), base) < 0) return nullptr;
            continue;
        }
        Ref meth = Ref::steal(PyObject_GetAttr(base, names.__mro_entries__));
        if (!meth) return nullptr;
        // The method receives the whole written tuple, not the list resolved so far.
        Ref entries = Ref::steal(PyObject_CallOneArg(meth.get(), written));
        if (!entries) return nullptr;
        Ref it = Ref::steal(PyObject_GetIter(entries.get()));
        if (!it) return nullptr;
        while (PyObject *item = PyIter_Next(it.get())) {
            int rc = PyList_Append(list.get(), item);
            Py_DECREF(item);
            if (rc < 0) return nullptr;
        }
        // PyIter_Next returns null both at the end and on an error; only the pending exception
        // tells them apart.
        if (PyErr_Occurred()) return nullptr;
    }
    return PyList_AsTuple(list.get());
}

// The most derived metaclass of the bases; borrowed reference.
PyObject *most_derived_metaclass(PyObject *bases) {
    const Py_ssize_t n = PyTuple_GET_SIZE(bases);
    // Without bases the answer is type. Otherwise the first base's type leads, and a later one
    // replaces it only when it is more derived. For metaclasses type and then M(type), type leads
    // at first and M wins at i = 1. Two metaclasses of which neither derives from the other end in
    // the TypeError.
    PyTypeObject *winner = n ? Py_TYPE(PyTuple_GET_ITEM(bases, 0)) : &PyType_Type;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyTypeObject *t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, t)) continue;
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(winner);
}

// Sets the TypeError for a bad namespace and returns null on every path, so callers can return its
// result directly. A metaclass without a __name__ is shown as <metaclass>; any other failure of
// that lookup is passed on instead.
PyObject *mapping_error(PyObject *meta, PyObject *ns) {
    Ref meta_name = Ref::steal(PyObject_GetAttr(meta, names.__name__));
    if (!meta_name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        meta_name = Ref::steal(PyUnicode_FromString("<metaclass>"));
        if (!meta_name) return nullptr;
    }
    Ref type_name = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(ns)), names.__name__));
    if (!type_name) return nullptr;
    // The names may be objects of any type, so they go through Python's own % formatting, where %s
    // applies str().
    Ref format = Ref::steal(PyUnicode_FromString("%s.__prepare__() must return a mapping, not %s"));
    Ref values = Ref::steal(PyTuple_Pack(2, meta_name.get(), type_name.get()));
    if (!format || !values) return nullptr;
    Ref message = Ref::steal(PyUnicode_Format(format.get(), values.get()));
    if (!message) return nullptr;
    PyErr_SetObject(PyExc_TypeError, message.get());
    return nullptr;
}

// Returns the new namespace for the class body: a plain dict if the metaclass has no __prepare__,
// else whatever that call returns, provided it has __getitem__. It need not be a dict, so code
// that fills it must use the general item functions.
PyObject *prepare_namespace(Frame &enclosing, int line, PyObject *meta, PyObject *name, PyObject *bases,
                            PyObject *keywords) {
    if (!has_attribute(meta, names.__prepare__)) return PyDict_New();
    Ref prepare = Ref::steal(PyObject_GetAttr(meta, names.__prepare__));
    if (!prepare) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(2, name, bases));
    if (!args) return nullptr;
    enclosing.line(line);
    Ref ns = Ref::steal(PyObject_Call(prepare.get(), args.get(), keywords));
    if (!ns) return nullptr;
    if (!has_attribute(ns.get(), names.__getitem__)) return mapping_error(meta, ns.get());
    return ns.release();
}

// True when the resolved bases differ from the written ones in length or
// in some item (neither identical nor equal); -1 on error.
int bases_differ(PyObject *written, PyObject *resolved) {
    const Py_ssize_t n = PyTuple_GET_SIZE(written);
    if (n != PyTuple_GET_SIZE(resolved)) return 1;
    for (Py_ssize_t i = 0; i < n; i++) {
        // Identical items count as equal without a call to __eq__. The result is 1 for equal, 0
        // for different and -1 for an error, which the next line maps to go on, 1 and -1.
        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(written, i), PyTuple_GET_ITEM(resolved, i), Py_EQ);
        if (eq <= 0) return eq < 0 ? -1 : 1;
    }
    return 0;
}

// builtins.classmethod as the interpreter first gave it.
PyObject *builtin_classmethod() {
    PyObject *cm = PyDict_GetItemWithError(interpreter_builtins(), names.classmethod);
    if (!cm && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", names.classmethod);
    return Ref::borrow(cm).release();
}

// A new reference to the built-in that a class body uses for name.
PyObject *builtin_for(PyObject *name) {
    if (name == names.str) return Ref::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type)).release();
    if (name == names.int_) return Ref::borrow(reinterpret_cast<PyObject *>(&PyLong_Type)).release();
    if (name == names.bool_) return Ref::borrow(reinterpret_cast<PyObject *>(&PyBool_Type)).release();
    // classmethod: taken once, by the first class body that needs it.
    return interpreter_kept(names.kept_classmethod, builtin_classmethod);
}

}  // namespace

PyObject *class_body_name(PyObject *ns, PyObject *name, bool *from_namespace) {
    PyObject *v = PyObject_GetItem(ns, name);
    if (from_namespace) *from_namespace = v != nullptr;
    if (v || !PyErr_ExceptionMatches(PyExc_KeyError)) return v;
    PyErr_Clear();
    return builtin_for(name);
}

// The item is set through the general protocol because __prepare__ may have returned a mapping
// that is not a dict. The reference to fn is given up on success and on failure alike.
int store_method(PyObject *ns, PyObject *name, PyObject *fn) {
    Ref owned = Ref::steal(fn);
    if (!owned) return -1;
    return PyObject_SetItem(ns, name, owned.get());
}

PyObject *class_body_annotations(PyObject *ns, std::initializer_list<std::pair<PyObject *, PyObject *>> items) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    for (const auto &item : items) {
        // Each name is looked up when the method is made, so an entry called str already in the
        // namespace takes the place of the built-in.
        Ref value = Ref::steal(class_body_name(ns, item.second));
        if (!value || PyDict_SetItem(d.get(), item.first, value.get()) < 0) return nullptr;
    }
    return d.release();
}

PyObject *bases_from_global(PyObject *globals, PyObject *name) {
    Ref base = Ref::steal(lookup_global(globals, name));
    if (!base) return nullptr;
    return PyTuple_Pack(1, base.get());
}

PyObject *make_class(Frame &enclosing, const ClassStatement &stmt) {
    Ref resolved;
    if (stmt.written_bases) {
        resolved = Ref::steal(resolve_bases(stmt.written_bases));
    } else {
        resolved = Ref::steal(PyTuple_New(0));
    }
    if (!resolved) return nullptr;
    Ref keywords = Ref::steal(PyDict_New());
    if (!keywords) return nullptr;
    Ref meta = Ref::borrow(most_derived_metaclass(resolved.get()));
    if (!meta) return nullptr;
    Ref ns = Ref::steal(prepare_namespace(enclosing, stmt.line, meta.get(), stmt.name, resolved.get(), keywords.get()));
    if (!ns) return nullptr;

    Ref module_name = Ref::steal(lookup_global(enclosing.globals(), names.__name__));
    if (!module_name || PyObject_SetItem(ns.get(), names.__module__, module_name.get()) < 0 ||
        PyObject_SetItem(ns.get(), names.__qualname__, stmt.qualname) < 0)
        return nullptr;

    {
        Frame body_frame;
        if (!body_frame.enter(codes[stmt.body_code], enclosing.globals())) return nullptr;
        PyObject *vars[1] = {stmt.cell};
        Py_XINCREF(stmt.cell);
        int rc = stmt.body(ns.get(), body_frame, vars, stmt.ctx);
        Py_XDECREF(vars[0]);
        if (rc < 0) return nullptr;
        body_frame.done(nullptr);
    }

    if (stmt.written_bases) {
        int differ = bases_differ(stmt.written_bases, resolved.get());
        if (differ < 0) return nullptr;
        if (differ && PyObject_SetItem(ns.get(), names.__orig_bases__, stmt.written_bases) < 0) return nullptr;
    }

    Ref args = Ref::steal(PyTuple_Pack(3, stmt.name, resolved.get(), ns.get()));
    if (!args) return nullptr;
    enclosing.line(stmt.line);
    Ref cls = Ref::steal(PyObject_Call(meta.get(), args.get(), keywords.get()));
    if (!cls) return nullptr;
    if (stmt.cell && PyCell_Set(stmt.cell, cls.get()) < 0) return nullptr;
    return cls.release();
}

}  // namespace ff
