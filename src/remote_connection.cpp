// The hub connection class RemoteConnectionV2, made anew by every GcrFirefox
// construction: a subclass of Selenium's RemoteConnection whose class method
// get_remote_connection_headers sets "Authorization" in the base headers to
// get_auth_token(gcr_root).
#include "bodies.hpp"
#include "class_creation.hpp"
#include "function.hpp"
#include "module.hpp"

namespace ff {

namespace {

enum { CLS, PARSED_URL, KEEP_ALIVE, HEADERS, GCR_ROOT_CELL, CLASS_CELL };

PyObject *headers_body(Function *fn, PyObject **v) {
    Frame f;
    if (!f.enter(codes[CODE_HEADERS], fn->globals)) return nullptr;
    {
        f.line(58);  // headers = super().get_remote_connection_headers(parsed_url, keep_alive)
        Ref super = Ref::steal(super_from_cell(v[CLASS_CELL], v[CLS]));
        if (!super) return f.fail(58, v);
        v[HEADERS] = call_method(super.get(), names.get_remote_connection_headers, {v[PARSED_URL], v[KEEP_ALIVE]});
        if (!v[HEADERS]) return f.fail(58, v);
    }
    {
        f.line(59);  // headers["Authorization"] = get_auth_token(gcr_root)
        Ref token_fn = Ref::steal(lookup_global(f.globals(), names.get_auth_token));
        if (!token_fn) return f.fail(59, v);
        // Our own reference: code run by the call may rewrite the cell.
        Ref root = Ref::borrow(PyCell_GET(v[GCR_ROOT_CELL]));
        if (!root) {
            free_variable_error("gcr_root");
            return f.fail(59, v);
        }
        Ref token = Ref::steal(PyObject_CallOneArg(token_fn.get(), root.get()));
        if (!token || PyObject_SetItem(v[HEADERS], names.Authorization, token.get()) < 0) return f.fail(59, v);
    }
    Py_INCREF(v[HEADERS]);
    return f.done(v[HEADERS]);
}

int connection_class_body(PyObject *ns, Frame &f, PyObject **vars, void *root_cell) {
    // Line 56: @classmethod, read from the class namespace, else the built-in.
    bool from_namespace = false;
    Ref decorator = Ref::steal(class_body_name(ns, names.classmethod, &from_namespace));
    if (!decorator) {
        f.fail(56, vars);
        return -1;
    }
    Ref closure = Ref::steal(PyTuple_Pack(2, vars[0], static_cast<PyObject *>(root_cell)));
    if (!closure) {
        f.fail(56, vars);
        return -1;
    }
    Ref fn = Ref::steal(function_new(headers_body, CODE_HEADERS, f.globals(), names.get_remote_connection_headers,
                                     names.headers_qualname, names.false_defaults, nullptr, nullptr,
                                     closure.release()));
    if (!fn) {
        f.fail(56, vars);
        return -1;
    }
    if (from_namespace) f.line(56);
    Ref method = Ref::steal(PyObject_CallOneArg(decorator.get(), fn.get()));
    if (!method) {
        f.fail(56, vars);
        return -1;
    }
    if (PyObject_SetItem(ns, names.get_remote_connection_headers, method.get()) < 0) {
        f.fail(57, vars);
        return -1;
    }
    return 0;
}

}  // namespace

PyObject *connection_class_statement(Frame &init_frame, PyObject *bases, PyObject *class_cell,
                                     PyObject *gcr_root_cell) {
    ClassStatement stmt{names.RemoteConnectionV2, names.connection_qualname, 55, bases, CODE_CONNECTION_CLASS,
                        connection_class_body, gcr_root_cell, class_cell};
    return make_class(init_frame, stmt);
}

}  // namespace ff
