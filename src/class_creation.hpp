// The class-creation procedure shared by every class statement of the module.
#pragma once

#include <utility>

#include "frames.hpp"

namespace ff {

// Runs a class body in body_frame (whose globals the methods it makes get),
// adding its entries to ns. vars are the
// body's frame variables (its one variable, __class__). On failure it has
// already taken its failure exit; returns -1.
typedef int (*ClassBodyFn)(PyObject *ns, Frame &body_frame, PyObject **vars, void *ctx);

struct ClassStatement {
    PyObject *name;
    PyObject *qualname;
    int line;                 // recorded in the enclosing frame, reported on failure
    PyObject *written_bases;  // tuple, or null for a statement without bases
    CodeId body_code;
    ClassBodyFn body;
    void *ctx;
    PyObject *cell;           // class cell to fill, or null
};

// The written bases of a statement whose one base is a module-level name:
// a new 1-tuple, or null (NameError when the name is not bound).
PyObject *bases_from_global(PyObject *globals, PyObject *name);

// Makes the class; new reference, or null with the exception set (the
// caller adds its own entry at the statement's line).
PyObject *make_class(Frame &enclosing, const ClassStatement &stmt);

// How a class body reads str, int, bool and classmethod: the class namespace
// by item lookup, then (on KeyError) the built-in. New reference or null;
// *from_namespace (when given) tells which of the two it was.
PyObject *class_body_name(PyObject *ns, PyObject *name, bool *from_namespace = nullptr);

// Stores a method made by a class body under its name; fn is stolen and may
// be null (then the making failed). -1 on failure.
int store_method(PyObject *ns, PyObject *name, PyObject *fn);

// Annotations dict of a method: (parameter, annotation name) pairs in order.
PyObject *class_body_annotations(PyObject *ns, std::initializer_list<std::pair<PyObject *, PyObject *>> items);

}  // namespace ff
