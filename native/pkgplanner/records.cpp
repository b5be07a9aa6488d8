// The records that travel in and out of a resolution: PackageSpec,
// ResolvedPackage and ResolutionResult, each with its dictionary form.
#include "pkgplanner/planner.hpp"

namespace pkgplanner {

namespace {

// (lower-cased name, version, sorted extras): what equality and hash compare.
py::tuple spec_identity(py::handle spec) {
    py::object name = spec.attr("name").attr("lower")();
    // Extras are sorted into a new list, so ["b", "a"] and ["a", "b"] give the same identity; this
    // needs the extras to be mutually orderable.
    py::list extras = py::module_::import("builtins").attr("sorted")(spec.attr("extras"));
    // The extras become a tuple so the identity can be hashed. For example, PackageSpec("Foo",
    // "1.0", ["b", "a"]) yields ("foo", "1.0", ("a", "b")).
    return py::make_tuple(name, spec.attr("version"), py::tuple(extras));
}

py::object spec_eq(py::object self, py::object other) {
    // PyObject_IsInstance returns -1 when the check itself fails, and that error is raised. Any
    // object that is not a PackageSpec compares unequal.
    int is_spec = PyObject_IsInstance(other.ptr(), state().package_spec_cls.ptr());
    if (is_spec < 0) throw py::error_already_set();
    if (is_spec == 0) return py::bool_(false);
    py::tuple a = spec_identity(self), b = spec_identity(other);
    return py::bool_(a.equal(b));
}

// The hash and __eq__ both use spec_identity, so specs that compare equal also hash equal, as sets
// and dict keys require.
py::int_ spec_hash(py::object self) { return py::int_(py::hash(spec_identity(self))); }

py::dict spec_to_dict(py::object self) {
    return pycore::make_dict("name", self.attr("name"), "version", self.attr("version"), "extras",
                             self.attr("extras"), "from_dist", self.attr("from_dist"));
}

void resolved_init(py::object self, py::object spec, py::object path, py::object is_direct, py::object source) {
    // Path and source go through the pycore argument checks only when given. None keeps its
    // meaning of no location or no source.
    if (!path.is_none()) pycore::arg_str(path, "path");
    if (!source.is_none()) pycore::arg_set(source, "source");
    self.attr("spec") = spec;
    self.attr("path") = path;
    // is_direct is stored as a real bool. If the truth test fails, IsTrue gives -1, which reads as
    // False here, and the pending error is then raised on the next line.
    self.attr("is_direct") = py::bool_(PyObject_IsTrue(is_direct.ptr()) == 1);
    if (PyErr_Occurred()) throw py::error_already_set();
    // A None source gets a new empty set for each instance, so instances never share or mutate the
    // class-level set set up below.
    self.attr("source") = source.is_none() ? py::object(py::set()) : source;
}

py::dict resolved_to_dict(py::object self) {
    py::object spec = self.attr("spec");
    // from_dist is read from the spec and repeated at the top level of the dict, beside the spec's
    // own dict form.
    return pycore::make_dict("spec", spec.attr("to_dict")(), "path", self.attr("path"), "is_direct",
                             self.attr("is_direct"), "from_dist", spec.attr("from_dist"));
}

py::dict result_to_dict(py::object self) {
    py::list packages;
    // Each package must offer to_dict; the list holds dicts, not the package objects.
    for (py::handle p : self.attr("packages")) packages.append(p.attr("to_dict")());
    return pycore::make_dict("success", self.attr("success"), "packages", packages, "conflicts",
                             self.attr("conflicts"), "errors", self.attr("errors"));
}

// A data class over the fields of `ns`'s annotations; `eq` as dataclasses take it.
py::object make_dataclass(pycore::ClassBuilder &cls, bool eq, const char *init_doc) {
    py::object dataclasses = py::module_::import("dataclasses");
    py::object built = cls.build();
    // The plain class is built first, then passed through the dataclass decorator. The decorator
    // reads __annotations__ and the class attributes to generate __init__, with fields in
    // annotation order.
    py::object result = dataclasses.attr("dataclass")(py::arg("eq") = eq)(built);
    result.attr("__init__").attr("__doc__") = py::str(init_doc);
    return result;
}

py::object list_field() {
    py::object dataclasses = py::module_::import("dataclasses");
    // A default_factory gives each instance its own list; dataclasses reject a plain list as a
    // field default.
    return dataclasses.attr("field")(py::arg("default_factory") = py::module_::import("builtins").attr("list"));
}

}  // namespace

void add_records(py::module_ &m) {
    State &st = state();
    const std::string module_name = m.attr("__name__").cast<std::string>();
    py::object builtins = py::module_::import("builtins");

    {
        pycore::ClassBuilder cls("PackageSpec", py::tuple(), module_name);
        cls.doc("One requested or derived package: its name as written, a pinned version, the extras asked for, "
                "and whether the current distribution already satisfies it.");
        py::dict annotations;
        annotations["name"] = builtins.attr("str");
        annotations["version"] = builtins.attr("str");
        annotations["extras"] = builtins.attr("list");
        annotations["from_dist"] = builtins.attr("bool");
        cls.attr("__annotations__", annotations);
        // Extras and from_dist carry defaults and follow name and version, which have none.
        // Dataclasses require fields with defaults to come after those without.
        cls.attr("extras", list_field());
        cls.attr("from_dist", py::bool_(false));
        cls.method("__eq__", &spec_eq, py::arg("self"), py::arg("other"),
                   "Equal to another spec with the same name ignoring case, the same version and the same extras.");
        cls.method("__hash__", &spec_hash, py::arg("self"),
                   "Hash of the lower-cased name, the version and the sorted extras.");
        cls.method("to_dict", &spec_to_dict, py::arg("self"),
                   "This package spec as a dict: name, version, extras and from_dist.");
        // eq=False keeps the class's own equality and hash.
        st.package_spec_cls = make_dataclass(cls, false, "Create a package spec.");
        m.attr("PackageSpec") = st.package_spec_cls;
    }
    {
        pycore::ClassBuilder cls("ResolvedPackage", py::tuple(), module_name);
        cls.doc("One package of a resolution result: the package spec that won, its package-cache location, whether it "
                "was requested directly, and the requested packages through which it was reached.");
        cls.attr("path", py::none());
        cls.attr("is_direct", py::bool_(false));
        cls.attr("source", py::set());
        cls.attr("is_error", py::bool_(false));
        // ResolvedPackage is not a dataclass; its defaults come from this explicit __init__
        // signature.
        cls.method("__init__", &resolved_init, py::arg("self"), py::arg("spec"), py::arg("path") = py::none(),
                   py::arg("is_direct") = false, py::arg("source") = py::none(),
                   "Create a resolved package; path must be a str or None and source a set or None.");
        cls.method("to_dict", &resolved_to_dict, py::arg("self"),
                   "The package as a dict: spec, path, is_direct and from_dist.");
        // The built class is kept in the module state so other parts of the planner can create
        // resolved packages.
        st.resolved_package_cls = cls.build();
        m.attr("ResolvedPackage") = st.resolved_package_cls;
    }
    {
        pycore::ClassBuilder cls("ResolutionResult", py::tuple(), module_name);
        cls.doc("The outcome of one resolution: success, the resolved packages (requested ones first), the "
                "version conflicts and the error texts.");
        py::dict annotations;
        annotations["success"] = builtins.attr("bool");
        annotations["packages"] = builtins.attr("list");
        annotations["conflicts"] = builtins.attr("list");
        annotations["errors"] = builtins.attr("list");
        cls.attr("__annotations__", annotations);
        cls.attr("packages", list_field());
        cls.attr("conflicts", list_field());
        cls.attr("errors", list_field());
        cls.method("to_dict", &result_to_dict, py::arg("self"),
                   "The result as a dict: success, packages (each as a dict), conflicts and errors.");
        // With eq=True, dataclasses generate an __eq__ that compares success, packages, conflicts
        // and errors in that order.
        st.resolution_result_cls = make_dataclass(cls, true, "Create a resolution result.");
        m.attr("ResolutionResult") = st.resolution_result_cls;
    }
}

}  // namespace pkgplanner
