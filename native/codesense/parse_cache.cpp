// Parse trees of the workbook's modules stay in memory. jedi's parser
// (parso) pickles every file it parses into the user's cache folder, keyed by
// the file's path, and keeps the pickles for weeks: the language services'
// copies of the workbook's modules (a new folder for every session) would
// leave the modules' whole text there, whatever they hold, long after the
// session, and one more set of pickles for every session. Files elsewhere
// (installed packages, the stubs) keep the cache: it saves their parse in
// later processes. That cache is shared by every process of the user (each
// workbook's kernel), and parso writes a pickle in place: a kernel that reads
// one while another writes it finds it cut short. Such a pickle, or any
// other that does not load, counts as absent: the file is parsed again (and
// its pickle written anew) instead of failing the editor's request.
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
constexpr const char *LOAD = "_load_from_file_system";
constexpr const char *FOLDER_FUNCTIONS[] = {LOAD, "_save_to_file_system"};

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
        const bool load = std::string(name) == LOAD;
        py::cpp_function wrapper(
            [original, load](py::args args, py::kwargs kwargs) -> py::object {
                py::object path = py::len(args) > 1 ? py::object(args[1])
                                  : kwargs.contains("path") ? py::object(kwargs["path"])
                                                            : py::object(py::none());
                if (in_a_services_folder(path)) return py::none();
                if (!load) return original(*args, **kwargs);
                try {
                    return original(*args, **kwargs);
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    log_args("debug", "[LSP] Parsing %s again: its cached parse does not load (%s)", path, e.value());
                    return py::none();
                }
            },
            py::name(name));
        cache.attr(name) = wrapper;
    }
    in_place = true;
}

}  // namespace codesense
