// get_auth_token(target_audience) -> "Bearer <identity token>"
//
// Loads application-default credentials with the cloud-platform scope,
// refreshes them, fetches an identity token for the audience and returns the
// bearer value. Nothing is kept between calls.
#include "bodies.hpp"
#include "function.hpp"
#include "module.hpp"

namespace ff {

namespace {

const char cloud_platform_scope[] = "https://www.googleapis.com/auth/cloud-platform";
const char docstring[] = " Get Auth Token for requested cloud run instance\n\n    ";

enum { TARGET_AUDIENCE, CREDENTIALS, PROJECT_ID, AUTH_REQ, ACCESS_TOKEN };

// Constants made on first use and kept for the process.
PyObject *scope_text = nullptr;
PyObject *scopes_kwnames = nullptr;
PyObject *bearer_text = nullptr;
PyObject *space_text = nullptr;
PyObject *annotations_template = nullptr;  // copied into every new function object

bool make_constants() {
    static bool ready = false;
    if (ready) return true;
    if (!scope_text) scope_text = PyUnicode_FromString(cloud_platform_scope);
    if (!scopes_kwnames) scopes_kwnames = PyTuple_Pack(1, names.scopes);
    if (!bearer_text) bearer_text = PyUnicode_FromString("Bearer");
    if (!space_text) space_text = PyUnicode_FromString(" ");
    if (!annotations_template) {
        PyObject *str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
        Ref d = Ref::steal(PyDict_New());
        if (d && PyDict_SetItem(d.get(), names.target_audience, str_type) == 0 &&
            PyDict_SetItem(d.get(), names.return_, str_type) == 0)
            annotations_template = d.release();
    }
    ready = scope_text && scopes_kwnames && bearer_text && space_text && annotations_template;
    return ready;
}

// google.<a>.<b>... read afresh: the module-level google, then each attribute.
PyObject *google_path(PyObject *globals, std::initializer_list<PyObject *> path) {
    Ref obj = Ref::steal(lookup_global(globals, names.google));
    for (PyObject *attr : path) {
        if (!obj) return nullptr;
        obj = Ref::steal(PyObject_GetAttr(obj.get(), attr));
    }
    return obj.release();
}

// Unpacks exactly two items, with the interpreter's unpacking rules and
// messages. Takes over the reference to result, which is released as soon as
// its iterator exists.
int unpack_two(PyObject *result_ref, PyObject **first, PyObject **second) {
    Ref result = Ref::steal(result_ref);
    PyObject *r = result.get();
    // An exact tuple or list iterates over its items in order: take them directly.
    if (PyTuple_CheckExact(r) || PyList_CheckExact(r)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(r);
        if (n != 2) {
            if (n < 2)
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
            else
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            return -1;
        }
        PyObject **items = PySequence_Fast_ITEMS(r);
        Py_INCREF(items[0]);
        Py_INCREF(items[1]);
        *first = items[0];
        *second = items[1];
        return 0;
    }
    // iter(r) by hand, so that the type names in the messages stay whole.
    Ref it;
    PyTypeObject *type = Py_TYPE(r);
    if (type->tp_iter) {
        it = Ref::steal(type->tp_iter(r));
        if (!it) return -1;
        if (!PyIter_Check(it.get())) {
            PyErr_Format(PyExc_TypeError, "iter() returned non-iterator of type '%s'", Py_TYPE(it.get())->tp_name);
            return -1;
        }
    } else if (PySequence_Check(r)) {
        it = Ref::steal(PySeqIter_New(r));
        if (!it) return -1;
    } else {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", type->tp_name);
        return -1;
    }
    result = Ref();
    Ref items[2];
    for (int i = 0; i < 2; i++) {
        items[i] = Ref::steal(PyIter_Next(it.get()));
        if (!items[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    if (PyErr_Occurred()) return -1;
    *first = items[0].release();
    *second = items[1].release();
    return 0;
}

PyObject *get_auth_token_body(Function *fn, PyObject **v) {
    if (!make_constants()) return nullptr;
    Frame f;
    if (!f.enter(codes[CODE_GET_AUTH_TOKEN], fn->globals)) return nullptr;

    // Line 22: credentials, project_id = google.auth.default(scopes=[scope])
    {
        f.line(22);
        Ref callee = Ref::steal(google_path(f.globals(), {names.auth, names.default_}));
        if (!callee) return f.fail(22, v);
        Ref scopes = Ref::steal(PyList_New(1));
        if (!scopes) return f.fail(22, v);
        Py_INCREF(scope_text);
        PyList_SET_ITEM(scopes.get(), 0, scope_text);
        PyObject *args[1] = {scopes.get()};
        Ref result = Ref::steal(PyObject_Vectorcall(callee.get(), args, 0, scopes_kwnames));
        if (!result) return f.fail(22, v);
        PyObject *first = nullptr, *second = nullptr;
        if (unpack_two(result.release(), &first, &second) < 0) return f.fail(22, v);
        v[CREDENTIALS] = first;
        v[PROJECT_ID] = second;
    }
    // Line 23: auth_req = google.auth.transport.requests.Request()
    {
        f.line(23);
        Ref cls = Ref::steal(google_path(f.globals(), {names.auth, names.transport, names.requests, names.Request}));
        if (!cls) return f.fail(23, v);
        v[AUTH_REQ] = PyObject_CallNoArgs(cls.get());
        if (!v[AUTH_REQ]) return f.fail(23, v);
    }
    // Line 24: credentials.refresh(auth_req)
    {
        f.line(24);
        Ref r = Ref::steal(call_method(v[CREDENTIALS], names.refresh, {v[AUTH_REQ]}));
        if (!r) return f.fail(24, v);
    }
    // Line 25: access_token = google.oauth2.id_token.fetch_id_token(auth_req, target_audience)
    {
        f.line(25);
        Ref callee = Ref::steal(google_path(f.globals(), {names.oauth2, names.id_token, names.fetch_id_token}));
        if (!callee) return f.fail(25, v);
        PyObject *args[2] = {v[AUTH_REQ], v[TARGET_AUDIENCE]};
        v[ACCESS_TOKEN] = PyObject_Vectorcall(callee.get(), args, 2, nullptr);
        if (!v[ACCESS_TOKEN]) return f.fail(25, v);
    }
    // Line 26: return " ".join(["Bearer", access_token])
    f.line(26);
    Ref pieces = Ref::steal(PyList_New(2));
    if (!pieces) return f.fail(26, v);
    Py_INCREF(bearer_text);
    PyList_SET_ITEM(pieces.get(), 0, bearer_text);
    Py_INCREF(v[ACCESS_TOKEN]);
    PyList_SET_ITEM(pieces.get(), 1, v[ACCESS_TOKEN]);
    PyObject *bearer = PyUnicode_Join(space_text, pieces.get());
    if (!bearer) return f.fail(26, v);
    return f.done(bearer);
}

}  // namespace

PyObject *make_get_auth_token(PyObject *globals) {
    if (!make_constants()) return nullptr;
    Ref doc = Ref::steal(PyUnicode_FromString(docstring));
    Ref annotations = Ref::steal(PyDict_Copy(annotations_template));
    if (!doc || !annotations) return nullptr;
    return function_new(get_auth_token_body, CODE_GET_AUTH_TOKEN, globals, names.get_auth_token, nullptr, nullptr,
                        annotations.release(), doc.get(), nullptr);
}

}  // namespace ff
