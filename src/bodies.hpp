// The module body and the definitions that it makes, one file each.
#pragma once

#include "frames.hpp"

namespace ff {

// Runs the statements of the module body in its frame. Returns 0, or the
// line of the failing statement with its exception set.
int run_module_statements(Frame &module_frame);

// get_auth_token, made by the module body that runs in globals.
PyObject *make_get_auth_token(PyObject *globals);

// The class statements of the module body, each a new reference or null.
PyObject *firefox_class_statement(Frame &module_frame);
PyObject *local_firefox_class_statement(Frame &module_frame, PyObject *class_cell);
PyObject *gcr_firefox_class_statement(Frame &module_frame, PyObject *class_cell);

// The class statement of the hub connection class inside GcrFirefox.__init__.
PyObject *connection_class_statement(Frame &init_frame, PyObject *bases, PyObject *class_cell,
                                     PyObject *gcr_root_cell);

}  // namespace ff
