// class GcrFirefox(Firefox): a browser on a Selenium hub served by Google
// Cloud Run. Each construction makes its own hub connection class, whose
// header hook adds a fresh identity token for gcr_root to every request.
#include "bodies.hpp"
#include "class_creation.hpp"
#include "function.hpp"
#include "module.hpp"

namespace ff {

namespace {

// Indexes into the vars array. The six parameters come first, then the two locals, and last the
// class cell that arrives through the function's closure. GCR_ROOT_CELL holds the plain argument
// on entry and a cell once the body has wrapped it.
enum {
    SELF, PROFILE_PATH, SCREEN_WIDTH, SCREEN_HEIGHT, HEADLESS, GCR_ROOT_CELL,
    CONNECTION_CLASS, SELENIUM_CONNECTION, CLASS_CELL
};

PyObject *endpoint_for(PyObject *root) {
    if (PyUnicode_CheckExact(root)) return PyUnicode_Concat(root, names.wd_hub);
    return PyNumber_Add(root, names.wd_hub);
}

PyObject *gcr_init_body(Function *fn, PyObject **v) {
    // Before any statement: gcr_root moves into a new cell, which the
    // connection class's method closes over, and its class cell is made.
    PyObject *root_cell = PyCell_New(v[GCR_ROOT_CELL]);
    if (!root_cell) return nullptr;
    set_slot(v[GCR_ROOT_CELL], root_cell);
    Ref class_cell = Ref::steal(PyCell_New(nullptr));
    if (!class_cell) return nullptr;

    Frame f;
    if (!f.enter(codes[CODE_GCR_INIT], fn->globals)) return nullptr;
    {
        f.line(53);  // super().__init__(profile_path, screen_width, screen_height, headless)
        Ref super = Ref::steal(super_from_cell(v[CLASS_CELL], v[SELF]));
        if (!super) return f.fail(53, v);
        Ref r = Ref::steal(call_method(super.get(), names.__init__,
                                       {v[PROFILE_PATH], v[SCREEN_WIDTH], v[SCREEN_HEIGHT], v[HEADLESS]}));
        if (!r) return f.fail(53, v);
    }
    {
        f.line(55);  // class RemoteConnectionV2(remote_connection.RemoteConnection): ...
        Ref module = Ref::steal(lookup_global(f.globals(), names.remote_connection));
        if (!module) return f.fail(55, v);
        Ref base = Ref::steal(PyObject_GetAttr(module.get(), names.RemoteConnection));
        if (!base) return f.fail(55, v);
        Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
        if (!bases) return f.fail(55, v);
        v[CONNECTION_CLASS] = connection_class_statement(f, bases.get(), class_cell.get(), v[GCR_ROOT_CELL]);
        if (!v[CONNECTION_CLASS]) return f.fail(55, v);
        class_cell = Ref();  // the method holds the cell now
    }
    {
        f.line(62);  // RemoteConnectionV2(gcr_root + "/wd/hub", keep_alive=True)
        // Our own reference: code run by the addition may rewrite the cell.
        Ref root = Ref::borrow(PyCell_GET(v[GCR_ROOT_CELL]));
        if (!root) {
            free_variable_error("gcr_root");
            return f.fail(62, v);
        }
        Ref endpoint = Ref::steal(endpoint_for(root.get()));
        if (!endpoint) return f.fail(62, v);
        PyObject *args[2] = {endpoint.get(), Py_True};
        v[SELENIUM_CONNECTION] = PyObject_Vectorcall(v[CONNECTION_CLASS], args, 1, names.kw_keep_alive);
        if (!v[SELENIUM_CONNECTION]) return f.fail(62, v);
    }
    {
        // self.driver = webdriver.Remote(selenium_connection, options=self.options,
        //                                browser_profile=self.profile)
        f.line(63);
        Ref webdriver = Ref::steal(lookup_global(f.globals(), names.webdriver));
        if (!webdriver) return f.fail(63, v);
        Ref remote = Ref::steal(PyObject_GetAttr(webdriver.get(), names.Remote));
        if (!remote) return f.fail(63, v);
        f.line(65);
        Ref options = Ref::steal(PyObject_GetAttr(v[SELF], names.options));
        if (!options) return f.fail(65, v);
        f.line(66);
        Ref profile = Ref::steal(PyObject_GetAttr(v[SELF], names.profile));
        if (!profile) return f.fail(66, v);
        f.line(63);
        PyObject *args[3] = {v[SELENIUM_CONNECTION], options.get(), profile.get()};
        Ref driver = Ref::steal(PyObject_Vectorcall(remote.get(), args, 1, names.kw_remote_driver));
        if (!driver || PyObject_SetAttr(v[SELF], names.driver, driver.get()) < 0) return f.fail(63, v);
    }
    {
        f.line(68);  // self.driver.set_window_size(screen_width, screen_height)
        Ref driver = Ref::steal(PyObject_GetAttr(v[SELF], names.driver));
        if (!driver) return f.fail(68, v);
        Ref r = Ref::steal(call_method(driver.get(), names.set_window_size, {v[SCREEN_WIDTH], v[SCREEN_HEIGHT]}));
        if (!r) return f.fail(68, v);
    }
    Py_INCREF(Py_None);
    return f.done(Py_None);
}

int gcr_class_body(PyObject *ns, Frame &f, PyObject **vars, void *) {
    Ref annotations = Ref::steal(class_body_annotations(
        ns, {{names.profile_path, names.str}, {names.screen_width, names.int_},
             {names.screen_height, names.int_}, {names.headless, names.bool_}, {names.gcr_root, names.str}}));
    Ref closure = Ref::steal(PyTuple_Pack(1, vars[0]));
    if (!annotations || !closure ||
        store_method(ns, names.__init__,
                     function_new(gcr_init_body, CODE_GCR_INIT, f.globals(), names.__init__, names.gcr_init_qualname, nullptr,
                                  annotations.release(), nullptr, closure.release())) < 0) {
        f.fail(52, vars);
        return -1;
    }
    return 0;
}

}  // namespace

PyObject *gcr_firefox_class_statement(Frame &module_frame, PyObject *class_cell) {
    Ref bases = Ref::steal(bases_from_global(module_frame.globals(), names.Firefox));
    if (!bases) return nullptr;
    ClassStatement stmt{names.GcrFirefox, names.GcrFirefox, 51, bases.get(), CODE_GCR_CLASS, gcr_class_body,
                        nullptr, class_cell};
    return make_class(module_frame, stmt);
}

}  // namespace ff
