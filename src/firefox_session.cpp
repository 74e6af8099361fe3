// class Firefox: the base session class. __init__ prepares the profile and
// the options; get_screen_shot saves a screenshot through the driver.
#include "bodies.hpp"
#include "class_creation.hpp"
#include "function.hpp"
#include "module.hpp"

namespace ff {

namespace {

// Indexes into the body's variables. They must follow the order of the variable names in this
// body's code_specs entry: five parameters at 0 to 4, then the kwargs dict at 5.
enum { SELF, PROFILE_PATH, SCREEN_WIDTH, SCREEN_HEIGHT, HEADLESS, KWARGS };

// True, False and None are decided by identity, anything else by its truth.
int truth(PyObject *o) {
    // The three singletons need no call. For other objects PyObject_IsTrue may run Python code and
    // return -1 with an exception set.
    if (o == Py_True) return 1;
    if (o == Py_False || o == Py_None) return 0;
    return PyObject_IsTrue(o);
}

PyObject *firefox_init_body(Function *fn, PyObject **v) {
    Frame f;
    if (!f.enter(codes[CODE_FIREFOX_INIT], fn->globals)) return nullptr;

    f.line(31);  // self.driver = None
    if (PyObject_SetAttr(v[SELF], names.driver, Py_None) < 0) return f.fail(31, v);
    {
        f.line(32);  // self.profile = FirefoxProfile(profile_path)
        Ref cls = Ref::steal(lookup_global(f.globals(), names.FirefoxProfile));
        if (!cls) return f.fail(32, v);
        Ref profile = Ref::steal(PyObject_CallOneArg(cls.get(), v[PROFILE_PATH]));
        if (!profile || PyObject_SetAttr(v[SELF], names.profile, profile.get()) < 0) return f.fail(32, v);
    }
    {
        f.line(33);  // self.profile.set_preference("intl.accept_languages", "en-US")
        Ref profile = Ref::steal(PyObject_GetAttr(v[SELF], names.profile));
        if (!profile) return f.fail(33, v);
        Ref r = Ref::steal(call_method(profile.get(), names.set_preference, {names.accept_languages, names.en_us}));
        if (!r) return f.fail(33, v);
    }
    {
        f.line(34);  // self.options = FirefoxOptions()
        Ref cls = Ref::steal(lookup_global(f.globals(), names.FirefoxOptions));
        if (!cls) return f.fail(34, v);
        Ref options = Ref::steal(PyObject_CallNoArgs(cls.get()));
        if (!options || PyObject_SetAttr(v[SELF], names.options, options.get()) < 0) return f.fail(34, v);
    }
    f.line(35);  // if headless:
    int headless = truth(v[HEADLESS]);
    if (headless < 0) return f.fail(35, v);
    if (headless) {
        f.line(36);  // self.options.add_argument("-headless")
        Ref options = Ref::steal(PyObject_GetAttr(v[SELF], names.options));
        if (!options) return f.fail(36, v);
        Ref r = Ref::steal(call_method(options.get(), names.add_argument, {names.headless_arg}));
        if (!r) return f.fail(36, v);
    }
    Py_INCREF(Py_None);
    return f.done(Py_None);
}

// Positions as in the get_screen_shot entry of code_specs: self, then filename.
enum { SHOT_SELF, SHOT_FILENAME };

PyObject *get_screen_shot_body(Function *fn, PyObject **v) {
    Frame f;
    if (!f.enter(codes[CODE_GET_SCREEN_SHOT], fn->globals)) return nullptr;
    f.line(39);  // self.driver.save_screenshot(filename)
    Ref driver = Ref::steal(PyObject_GetAttr(v[SHOT_SELF], names.driver));
    if (!driver) return f.fail(39, v);
    Ref r = Ref::steal(call_method(driver.get(), names.save_screenshot, {v[SHOT_FILENAME]}));
    if (!r) return f.fail(39, v);
    Py_INCREF(Py_None);
    return f.done(Py_None);
}

int firefox_class_body(PyObject *ns, Frame &f, PyObject **vars, void *) {
    Ref init_annotations = Ref::steal(class_body_annotations(
        ns, {{names.profile_path, names.str}, {names.screen_width, names.int_},
             {names.screen_height, names.int_}, {names.headless, names.bool_}}));
    if (!init_annotations ||
        store_method(ns, names.__init__,
                     function_new(firefox_init_body, CODE_FIREFOX_INIT, f.globals(), names.__init__, names.firefox_init_qualname,
                                  nullptr, init_annotations.release(), nullptr, nullptr)) < 0) {
        f.fail(30, vars);
        return -1;
    }
    Ref shot_annotations = Ref::steal(class_body_annotations(ns, {{names.filename, names.str}}));
    if (!shot_annotations ||
        store_method(ns, names.get_screen_shot,
                     function_new(get_screen_shot_body, CODE_GET_SCREEN_SHOT, f.globals(), names.get_screen_shot,
                                  names.screen_shot_qualname, nullptr, shot_annotations.release(), nullptr,
                                  nullptr)) < 0) {
        f.fail(38, vars);
        return -1;
    }
    return 0;
}

}  // namespace

PyObject *firefox_class_statement(Frame &module_frame) {
    // With null bases, make_class skips __orig_bases__ and the metaclass is type. The null cell
    // fits the methods, neither of which has free variables.
    ClassStatement stmt{names.Firefox, names.Firefox, 29, nullptr, CODE_FIREFOX_CLASS,
                        firefox_class_body, nullptr, nullptr};
    return make_class(module_frame, stmt);
}

}  // namespace ff
