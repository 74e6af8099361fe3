// The module's function objects: native functions that behave for Python
// code like functions made by a def statement.
#pragma once

#include "frames.hpp"

namespace ff {

struct Function;

// A body runs one call. vars holds one owned value per variable name of the
// code object, parameters first, the closure cells of the free variables in
// their variable slots; the caller releases every slot after the body
// returns, so a body stores its own locals there too.
typedef PyObject *(*BodyFn)(Function *fn, PyObject **vars);

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    BodyFn body;
    CodeSlot *slot;
    PyObject *name;
    PyObject *qualname;
    PyObject *defaults;     // tuple or null
    PyObject *kwdefaults;   // dict or null
    PyObject *annotations;  // dict or null
    PyObject *globals;      // namespace of the module body that made the function
    PyObject *doc;          // or null: __doc__ is None
    PyObject *closure;      // tuple of cells or null
    PyObject *dict;
    PyObject *weakreflist;
};

extern PyTypeObject Function_Type;

// Makes a function object whose body reads module-level names in globals.
// annotations and closure are stolen (either may be null); globals, defaults
// and doc are borrowed. Returns a new reference.
PyObject *function_new(BodyFn body, CodeId code, PyObject *globals, PyObject *name, PyObject *qualname,
                       PyObject *defaults, PyObject *annotations, PyObject *doc, PyObject *closure);

}  // namespace ff
