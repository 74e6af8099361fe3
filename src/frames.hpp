// Code objects, frames and traceback entries of the module's bodies.
#pragma once

#include "refs.hpp"

#include <frameobject.h>

namespace ff {

enum CodeId {
    CODE_MODULE,
    CODE_FIREFOX_CLASS,
    CODE_LOCAL_CLASS,
    CODE_GCR_CLASS,
    CODE_CONNECTION_CLASS,
    CODE_GET_AUTH_TOKEN,
    CODE_FIREFOX_INIT,
    CODE_GET_SCREEN_SHOT,
    CODE_LOCAL_INIT,
    CODE_GCR_INIT,
    CODE_HEADERS,
    CODE_COUNT
};

enum { MAX_VARS = 9, MAX_FREE = 2 };

// One per code object: the code object, its kept frame and what the frame
// machinery needs to know of its variables.
struct CodeSlot {
    PyCodeObject *code = nullptr;
    PyFrameObject *kept = nullptr;  // reused while nothing else holds it
    int nvars = 0;
    unsigned cell_mask = 0;          // bit i: variable i is held in a cell
    int nfree = 0;
    int free_var[MAX_FREE] = {0, 0};  // variable index of each free variable
};
extern CodeSlot codes[CODE_COUNT];

// Makes the code objects once, with file_name as their file name.
bool make_code_objects(PyObject *file_name);

// A running body's frame. enter() pushes it on the calling thread; line()
// records the current statement; fail() and done() are the two exits.
class Frame {
public:
    Frame() = default;
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    ~Frame() { if (f_) leave(); }

    // Function and class bodies, with globals as the frame's namespace:
    // reuses the kept frame when it is free.
    bool enter(CodeSlot &slot, PyObject *globals);
    // The module frame: a new frame whose locals are the namespace.
    bool enter_module(CodeSlot &slot, PyObject *ns);

    // The namespace the body runs in (borrowed).
    PyObject *globals() const { return f_->f_globals; }

    // f_lineno reads the recorded line only while f_trace is set; a debugger
    // that deletes f_trace (pdb's "continue") is undone at the next line.
    void line(int n) {
        f_->f_lineno = n;
        if (!f_->f_trace) {
            Py_INCREF(Py_None);
            f_->f_trace = Py_None;
        }
    }

    // Failure exit: adds this frame's traceback entry at line, attaches the
    // bound variables to the frame's own variable slots (vars may be null:
    // nothing attached), stops keeping the frame and leaves it. Always
    // returns nullptr.
    PyObject *fail(int line, PyObject *const *vars);

    // Normal exit; passes result through.
    PyObject *done(PyObject *result);

private:
    void leave();
    void attach(PyObject *const *vars);

    PyFrameObject *f_ = nullptr;
    CodeSlot *slot_ = nullptr;
};

// Puts a traceback entry (frame, line) in front of the pending exception's
// traceback unless its newest entry already names that frame.
void add_traceback_entry(PyFrameObject *frame, int line);

}  // namespace ff
