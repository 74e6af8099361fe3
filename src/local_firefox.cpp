// class LocalFirefox(Firefox): a browser started on this machine through
// Selenium's local Firefox driver, its window sized to the requested size.
#include "bodies.hpp"
#include "class_creation.hpp"
#include "function.hpp"
#include "module.hpp"

namespace ff {

namespace {

// Indexes into the vars array: five parameters, then the class cell from the closure. The body has
// no locals of its own to store, so no slots lie between them.
enum { SELF, PROFILE_PATH, SCREEN_WIDTH, SCREEN_HEIGHT, HEADLESS, CLASS_CELL };

PyObject *local_init_body(Function *fn, PyObject **v) {
    Frame f;
    if (!f.enter(codes[CODE_LOCAL_INIT], fn->globals)) return nullptr;
    {
        f.line(44);  // super().__init__(profile_path, screen_width, screen_height, headless)
        Ref super = Ref::steal(super_from_cell(v[CLASS_CELL], v[SELF]));
        if (!super) return f.fail(44, v);
        Ref r = Ref::steal(call_method(super.get(), names.__init__,
                                       {v[PROFILE_PATH], v[SCREEN_WIDTH], v[SCREEN_HEIGHT], v[HEADLESS]}));
        if (!r) return f.fail(44, v);
    }
    {
        // self.driver = webdriver.Firefox(firefox_profile=self.profile, options=self.options)
        f.line(45);
        Ref webdriver = Ref::steal(lookup_global(f.globals(), names.webdriver));
        if (!webdriver) return f.fail(45, v);
        Ref driver_class = Ref::steal(PyObject_GetAttr(webdriver.get(), names.Firefox));
        if (!driver_class) return f.fail(45, v);
        f.line(46);
        Ref profile = Ref::steal(PyObject_GetAttr(v[SELF], names.profile));
        if (!profile) return f.fail(46, v);
        f.line(47);
        Ref options = Ref::steal(PyObject_GetAttr(v[SELF], names.options));
        if (!options) return f.fail(47, v);
        f.line(45);
        PyObject *args[2] = {profile.get(), options.get()};
        Ref driver = Ref::steal(PyObject_Vectorcall(driver_class.get(), args, 0, names.kw_local_driver));
        if (!driver || PyObject_SetAttr(v[SELF], names.driver, driver.get()) < 0) return f.fail(45, v);
    }
    {
        f.line(48);  // self.driver.set_window_size(screen_width, screen_height)
        Ref driver = Ref::steal(PyObject_GetAttr(v[SELF], names.driver));
        if (!driver) return f.fail(48, v);
        Ref r = Ref::steal(call_method(driver.get(), names.set_window_size, {v[SCREEN_WIDTH], v[SCREEN_HEIGHT]}));
        if (!r) return f.fail(48, v);
    }
    Py_INCREF(Py_None);
    return f.done(Py_None);
}

int local_class_body(PyObject *ns, Frame &f, PyObject **vars, void *) {
    Ref annotations = Ref::steal(class_body_annotations(
        ns, {{names.profile_path, names.str}, {names.screen_width, names.int_},
             {names.screen_height, names.int_}, {names.headless, names.bool_}}));
    Ref closure = Ref::steal(PyTuple_Pack(1, vars[0]));
    if (!annotations || !closure ||
        store_method(ns, names.__init__,
                     function_new(local_init_body, CODE_LOCAL_INIT, f.globals(), names.__init__, names.local_init_qualname,
                                  nullptr, annotations.release(), nullptr, closure.release())) < 0) {
        f.fail(43, vars);
        return -1;
    }
    return 0;
}

}  // namespace

PyObject *local_firefox_class_statement(Frame &module_frame, PyObject *class_cell) {
    Ref bases = Ref::steal(bases_from_global(module_frame.globals(), names.Firefox));
    if (!bases) return nullptr;
    ClassStatement stmt{names.LocalFirefox, names.LocalFirefox, 42, bases.get(), CODE_LOCAL_CLASS,
                        local_class_body, nullptr, class_cell};
    return make_class(module_frame, stmt);
}

}  // namespace ff
