// Parse trees of the workbook's modules stay in memory. jedi's parser
// (parso) pickles every file it parses into the user's cache folder, keyed by
// the file's path, and keeps the pickles for weeks: the language services'
// copies of the workbook's modules (a new folder for every session) would
// leave the modules' whole text there, whatever they hold, long after the
// session, and one more set of pickles for every session. Files elsewhere
// (installed packages, the stubs) keep the cache: it saves their parse in
// later processes.
#include <mutex>
#include <string>
#include <vector>

#include "codesense/codesense.hpp"

namespace codesense {

namespace {

std::mutex folders_mutex;
std::vector<std::string> folders;  // the services' folders, each ending with a separator

std::string folder_prefix(py::handle folder) {
    std::string prefix = py::str(state().os.attr("fspath")(folder)).cast<std::string>();
    const std::string sep = state().os.attr("sep").cast<std::string>();
    if (prefix.size() < sep.size() || prefix.compare(prefix.size() - sep.size(), sep.size(), sep) != 0)
        prefix += sep;
    return prefix;
}

bool in_a_services_folder(py::handle path) {
    if (path.is_none()) return false;
    const std::string text = py::str(state().os.attr("fspath")(path)).cast<std::string>();
    std::lock_guard<std::mutex> lock(folders_mutex);
    for (const std::string &folder : folders)
        if (text.compare(0, folder.size(), folder) == 0) return true;
    return false;
}

// parso.cache's functions that read a file's pickle and write it, both
// called with the parsed file's path second; each is looked up by name when
// parso calls it, so a wrapper in its place decides. None: "no pickle".
constexpr const char *FOLDER_FUNCTIONS[] = {"_load_from_file_system", "_save_to_file_system"};

}  // namespace

void keep_parses_in_memory_under(py::handle folder) {
    std::string prefix = folder_prefix(folder);
    std::lock_guard<std::mutex> lock(folders_mutex);
    folders.push_back(std::move(prefix));
}

void forget_parses_folder(py::handle folder) {
    const std::string prefix = folder_prefix(folder);
    std::lock_guard<std::mutex> lock(folders_mutex);
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        if (*it == prefix) {
            folders.erase(it);
            return;
        }
    }
}

void keep_parses_in_memory() {
    // Called from the module's initialisation, which the import system runs
    // once per process, holding the import lock.
    static bool in_place = false;
    if (in_place) return;
    py::module_ cache;
    try {
        cache = py::module_::import("parso.cache");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return;  // no parso: nothing is pickled
    }
    for (const char *name : FOLDER_FUNCTIONS) {
        if (!py::hasattr(cache, name)) continue;
        py::object original = cache.attr(name);
        py::cpp_function wrapper(
            [original](py::args args, py::kwargs kwargs) -> py::object {
                py::object path = py::len(args) > 1 ? py::object(args[1])
                                  : kwargs.contains("path") ? py::object(kwargs["path"])
                                                            : py::object(py::none());
                if (in_a_services_folder(path)) return py::none();
                return original(*args, **kwargs);
            },
            py::name(name));
        cache.attr(name) = wrapper;
    }
    in_place = true;
}

}  // namespace codesense
