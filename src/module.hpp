// Process-wide state of the module and the helpers that every body shares:
// interned names, the module-level lookup and small call helpers.
#pragma once

#include <initializer_list>

#include "refs.hpp"

namespace ff {

// Everything here lives until the process ends (the module is single-phase
// and keeps its state in these variables, not in the module object). Only
// objects that every interpreter may share live here: the namespace a body
// works in is its frame's globals, and what belongs to one interpreter (its
// builtins, os, importlib) is taken from the interpreter that runs the code.
struct State {
    PyObject *file_name = nullptr;  // ".../firefox.py", shared by all code objects
    PyObject *so_path = nullptr;    // path the loader loaded the shared object from
    bool prepared = false;
};
extern State state;

// Interned strings, made once in the one-time preparation.
#define FF_NAMES(X)                                                            \
    X(__name__) X(__doc__) X(__package__) X(__loader__) X(__spec__)            \
    X(__builtins__) X(__file__) X(__cached__) X(__import__) X(__module__)      \
    X(__qualname__) X(__init__) X(__class__) X(__mro_entries__)               \
    X(__prepare__) X(__getitem__) X(__orig_bases__) X(__path__) X(parent)      \
    X(_initializing) X(origin) X(has_location) X(_spec_from_module)            \
    X(classmethod) X(str)                                       \
    X(time) X(os) X(b64encode) X(copytree) X(rmtree) X(platform) X(google)     \
    X(webdriver) X(Options) X(FirefoxOptions) X(FirefoxProfile) X(By)          \
    X(remote_connection) X(Keys) X(BeautifulSoup) X(get_auth_token)            \
    X(Firefox) X(LocalFirefox) X(GcrFirefox) X(RemoteConnectionV2)             \
    X(RemoteConnection) X(Remote) X(auth) X(scopes) X(transport)    \
    X(requests) X(Request) X(refresh) X(oauth2) X(id_token) X(fetch_id_token)  \
    X(driver) X(profile) X(options) X(set_preference) X(add_argument)          \
    X(save_screenshot) X(set_window_size) X(firefox_profile) X(keep_alive)     \
    X(browser_profile) X(get_remote_connection_headers) X(Authorization)       \
    X(get_screen_shot) X(profile_path) X(screen_width) X(screen_height)        \
    X(headless) X(gcr_root) X(filename) X(target_audience)

// Other constant texts: names that are C++ keywords, qualified names, values.
#define FF_TEXTS(X)                                                            \
    X(int_, "int") X(bool_, "bool") X(default_, "default") X(return_, "return") \
    X(accept_languages, "intl.accept_languages") X(en_us, "en-US")              \
    X(headless_arg, "-headless") X(wd_hub, "/wd/hub")                           \
    X(kept_os, "firefox: os") X(kept_classmethod, "firefox: classmethod")       \
    X(kept_bootstrap, "firefox: importlib._bootstrap")                          \
    X(firefox_init_qualname, "Firefox.__init__")                                \
    X(screen_shot_qualname, "Firefox.get_screen_shot")                          \
    X(local_init_qualname, "LocalFirefox.__init__")                             \
    X(gcr_init_qualname, "GcrFirefox.__init__")                                 \
    X(connection_qualname, "GcrFirefox.__init__.<locals>.RemoteConnectionV2")   \
    X(headers_qualname,                                                         \
      "GcrFirefox.__init__.<locals>.RemoteConnectionV2.get_remote_connection_headers")

struct Names {
#define FF_DECLARE(n) PyObject *n = nullptr;
    FF_NAMES(FF_DECLARE)
#undef FF_DECLARE
#define FF_DECLARE_TEXT(n, text) PyObject *n = nullptr;
    FF_TEXTS(FF_DECLARE_TEXT)
#undef FF_DECLARE_TEXT
    // Keyword-name tuples of the module's keyword calls.
    PyObject *kw_local_driver = nullptr;  // ("firefox_profile", "options")
    PyObject *kw_keep_alive = nullptr;    // ("keep_alive",)
    PyObject *kw_remote_driver = nullptr; // ("options", "browser_profile")
    PyObject *false_defaults = nullptr;   // (False,), shared by every header hook
};
extern Names names;

bool make_names();

// The dict of the builtins module of the interpreter that runs this thread.
// Borrowed; never null.
PyObject *interpreter_builtins();

// An object kept for the life of the running interpreter under key: made by
// make on first use. New reference, or nullptr with the exception set.
PyObject *interpreter_kept(PyObject *key, PyObject *(*make)());

// Module-level lookup: the namespace globals, then the builtins module's own
// dict, else NameError. New reference, or nullptr with the exception set.
PyObject *lookup_global(PyObject *globals, PyObject *name);

// NameError for an empty closure cell.
PyObject *free_variable_error(const char *name);

// Calls name on obj with the given positional arguments, without making a
// bound method where the lookup allows it. New reference or nullptr.
PyObject *call_method(PyObject *obj, PyObject *name, std::initializer_list<PyObject *> args);

// The zero-argument super(): cls taken from a class cell, bound to obj.
PyObject *super_from_cell(PyObject *cell, PyObject *obj);

}  // namespace ff
