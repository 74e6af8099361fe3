// Code objects, frames and traceback entries.
//
// The module's bodies are native code, so their code objects carry no
// bytecode: they exist for what Python code reads of them (name, file, first
// line, variable names) and to give each running body a real frame on the
// thread's frame stack. Frames are the interpreter's own frame type; the
// module sets their fields directly:
//  - f_lineno holds the line the body recorded last. The frame type reports
//    f_lineno only while f_trace is set (otherwise it maps f_lasti through
//    the line table, which is empty), so every frame of ours carries None in
//    f_trace. No trace function is ever called for these frames: only the
//    eval loop does that, and it never runs them.
//  - each code object has one local slot per variable name (co_nlocals), so
//    any frame made from it has room for them. A running body keeps its
//    values in its own array and the slots stay empty, so the frame shows no
//    variables; a failed body stores them in the slots (a cell's contents in
//    its variable's slot, the cells of free variables in the free-variable
//    slots), and the frame type itself builds f_locals from them at each
//    reading and releases them on frame.clear().
#include "frames.hpp"

#include "module.hpp"

namespace ff {

CodeSlot codes[CODE_COUNT];

namespace {

struct CodeSpec {
    const char *name;
    int first_line;
    int flags;
    int argcount;
    std::initializer_list<const char *> varnames;
    std::initializer_list<const char *> freevars;
    unsigned cell_mask;
};

constexpr int OPT = CO_OPTIMIZED, NEW = CO_NEWLOCALS;

// Indexed by CodeId. CO_NOFREE is added by the code constructor itself
// whenever there are no free variables.
const CodeSpec code_specs[CODE_COUNT] = {
    {"<module firefox>", 1, 0, 0, {}, {}, 0},
    {"Firefox", 29, 0, 0, {"__class__"}, {}, 0},
    {"LocalFirefox", 42, 0, 0, {"__class__"}, {}, 1u << 0},
    {"GcrFirefox", 51, 0, 0, {"__class__"}, {}, 1u << 0},
    {"RemoteConnectionV2", 55, OPT, 0, {"__class__"}, {}, 1u << 0},
    {"get_auth_token", 18, OPT | NEW, 1,
     {"target_audience", "credentials", "project_id", "auth_req", "access_token"}, {}, 0},
    {"__init__", 30, OPT | NEW | CO_VARKEYWORDS, 5,
     {"self", "profile_path", "screen_width", "screen_height", "headless", "kwargs"}, {}, 0},
    {"get_screen_shot", 38, OPT | NEW, 2, {"self", "filename"}, {}, 0},
    {"__init__", 43, OPT | NEW, 5,
     {"self", "profile_path", "screen_width", "screen_height", "headless", "__class__"},
     {"__class__"}, 1u << 5},
    {"__init__", 52, OPT | NEW, 6,
     {"self", "profile_path", "screen_width", "screen_height", "headless", "gcr_root",
      "RemoteConnectionV2", "selenium_connection", "__class__"},
     {"__class__"}, (1u << 5) | (1u << 8)},
    {"get_remote_connection_headers", 57, OPT | NEW, 3,
     {"cls", "parsed_url", "keep_alive", "headers", "gcr_root", "__class__"},
     {"__class__", "gcr_root"}, (1u << 4) | (1u << 5)},
};

PyObject *str_tuple(std::initializer_list<const char *> items) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) return nullptr;
    Py_ssize_t i = 0;
    for (const char *s : items) {
        PyObject *u = PyUnicode_InternFromString(s);
        if (!u) return nullptr;
        PyTuple_SET_ITEM(t.get(), i++, u);
    }
    return t.release();
}

// Gives a new frame of ours the fields that the module relies on.
void prepare_new_frame(PyFrameObject *f, bool module_frame) {
    PyObject *builtins = interpreter_builtins();
    Py_INCREF(builtins);
    Py_XSETREF(f->f_builtins, builtins);
    Py_INCREF(Py_None);
    Py_XSETREF(f->f_trace, Py_None);
    // Function and class frames show no namespace of their own while they run.
    if (!module_frame) Py_CLEAR(f->f_locals);
}

}  // namespace

bool make_code_objects(PyObject *file_name) {
    Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref empty_tuple = Ref::steal(PyTuple_New(0));
    if (!empty_bytes || !empty_tuple) return false;
    for (int id = 0; id < CODE_COUNT; id++) {
        const CodeSpec &s = code_specs[id];
        Ref varnames = Ref::steal(str_tuple(s.varnames));
        Ref freevars = Ref::steal(str_tuple(s.freevars));
        Ref name = Ref::steal(PyUnicode_InternFromString(s.name));
        if (!varnames || !freevars || !name) return false;
        PyCodeObject *code = PyCode_NewWithPosOnlyArgs(
            s.argcount, 0, 0, /*nlocals*/ static_cast<int>(s.varnames.size()), /*stacksize*/ 0, s.flags,
            empty_bytes.get(),
            empty_tuple.get(), empty_tuple.get(), varnames.get(), freevars.get(),
            empty_tuple.get(), file_name, name.get(), s.first_line, empty_bytes.get());
        if (!code) return false;
        CodeSlot &slot = codes[id];
        slot.code = code;
        slot.nvars = static_cast<int>(s.varnames.size());
        slot.cell_mask = s.cell_mask;
        slot.nfree = 0;
        for (const char *fv : s.freevars) {
            int idx = 0;
            for (const char *vn : s.varnames) {
                if (strcmp(vn, fv) == 0) break;
                idx++;
            }
            slot.free_var[slot.nfree++] = idx;
        }
    }
    return true;
}

bool Frame::enter(CodeSlot &slot, PyObject *globals) {
    PyThreadState *ts = PyThreadState_Get();
    PyFrameObject *f = slot.kept;
    // The kept frame is free when only the keeping holds it and it is not
    // linked to a caller; one from another module object has other globals.
    if (f && Py_REFCNT(f) == 1 && f->f_back == nullptr && f->f_globals == globals) {
        Py_INCREF(f);  // this run's reference
        Py_XINCREF(ts->frame);
        f->f_back = ts->frame;
        f->f_lineno = slot.code->co_firstlineno;
        ts->frame = f;
        f->f_executing = 1;
        f_ = f;
        slot_ = &slot;
        // Releases last: they may run code, which then finds the frame in use.
        Py_CLEAR(f->f_locals);
        if (f->f_trace != Py_None) {
            Py_INCREF(Py_None);
            Py_XSETREF(f->f_trace, Py_None);
        }
        return true;
    }
    // PyFrame_New links the thread's current frame as f_back.
    f = PyFrame_New(ts, slot.code, globals, nullptr);
    if (!f) return false;
    prepare_new_frame(f, false);
    PyFrameObject *old = slot.kept;
    slot.kept = f;  // the keeping's reference
    Py_INCREF(f);   // this run's reference
    ts->frame = f;
    f->f_executing = 1;
    f_ = f;
    slot_ = &slot;
    // Last: releasing the old frame may run code that calls this same body.
    Py_XDECREF(old);
    return true;
}

bool Frame::enter_module(CodeSlot &slot, PyObject *ns) {
    PyThreadState *ts = PyThreadState_Get();
    PyFrameObject *f = PyFrame_New(ts, slot.code, ns, ns);
    if (!f) return false;
    prepare_new_frame(f, true);
    ts->frame = f;
    f->f_executing = 1;
    f_ = f;
    slot_ = nullptr;  // the module frame is never kept
    return true;
}

void Frame::leave() {
    PyFrameObject *f = f_;
    f_ = nullptr;
    PyThreadState *ts = PyThreadState_Get();
    ts->frame = f->f_back;  // borrowed: the caller's frame is kept alive by its own run
    f->f_executing = 0;
    Py_CLEAR(f->f_back);
    Py_DECREF(f);  // this run's reference
}

PyObject *Frame::done(PyObject *result) {
    // A kept frame holds no variables between runs (a callee may have read
    // f_locals); released once the frame is left.
    PyObject *locals = nullptr;
    if (slot_) {
        locals = f_->f_locals;
        f_->f_locals = nullptr;
    }
    leave();
    Py_XDECREF(locals);
    return result;
}

void Frame::attach(PyObject *const *vars) {
    const CodeSlot &s = *slot_;
    PyObject **fast = f_->f_localsplus;
    for (int i = 0; i < s.nvars; i++) {
        PyObject *v = vars[i];
        if (v && ((s.cell_mask >> i) & 1u)) v = PyCell_GET(v);
        Py_XINCREF(v);
        Py_XSETREF(fast[i], v);
    }
    // The frame type reads free variables through their cells, after the
    // plain slots, so their values stay current.
    for (int j = 0; j < s.nfree; j++) {
        PyObject *cell = vars[s.free_var[j]];
        Py_XINCREF(cell);
        Py_XSETREF(fast[s.nvars + j], cell);
    }
}

PyObject *Frame::fail(int line, PyObject *const *vars) {
    add_traceback_entry(f_, line);
    if (slot_) {
        if (vars) attach(vars);
        if (slot_->kept == f_) {
            // From now on the traceback holds the frame; the next run makes a new one.
            slot_->kept = nullptr;
            Py_DECREF(f_);
        }
    }
    leave();
    return nullptr;
}

void add_traceback_entry(PyFrameObject *frame, int line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    bool present = tb && reinterpret_cast<PyTracebackObject *>(tb)->tb_frame == frame;
    PyErr_Restore(type, value, tb);
    if (present) return;
    // The interpreter takes an entry's line and offset from the frame; lend
    // it the failing statement's line and offset 0 for that moment.
    int old_line = frame->f_lineno, old_lasti = frame->f_lasti;
    frame->f_lineno = line;
    frame->f_lasti = 0;
    if (frame->f_trace == nullptr) {
        Py_INCREF(Py_None);
        frame->f_trace = Py_None;
    }
    (void)PyTraceBack_Here(frame);  // on failure its MemoryError is chained in
    frame->f_lineno = old_line;
    frame->f_lasti = old_lasti;
}

}  // namespace ff
