// The wire value format: Serializer.to_wire and Serializer.from_wire.
//
// to_wire tests a value against the rules in their fixed order; exact floats,
// ints, texts, booleans, None, lists, tuples and dicts are recognised by their
// type at once (no earlier rule can take them), and numpy arrays and data
// frames go column by column in tables.cpp. Everything else walks the rules.
#include "hostproxy/isotext.hpp"
#include "hostproxy/wire.hpp"

#include <datetime.h>

#include <algorithm>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace hostproxy {

namespace {

// The lowest address the calling thread's stack may reach while a nested
// value is converted: its end plus a margin for the Python code (pandas,
// numpy) that one level runs; null where the stack's bounds are unknown.
const char *stack_floor() {
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
    void *low = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || low == nullptr) return nullptr;
    const size_t margin = std::min<size_t>(size_t{256} * 1024, size / 4);
    return static_cast<const char *>(low) + margin;
#else
    return nullptr;
#endif
}

}  // namespace

bool stack_nearly_full() {
    // Stacks grow downwards on every platform this builds for.
    thread_local const char *const floor = stack_floor();
    return floor != nullptr && static_cast<const char *>(__builtin_frame_address(0)) < floor;
}

namespace {

constexpr const char *NESTING = " while converting a value to its wire form";
constexpr const char *NESTING_BACK = " while converting a wire value back";

// datetime.datetime.fromisoformat, a method of the built-in type (set up with the class).
PyObject *g_fromisoformat = nullptr;

// The datetime C API of this file, imported when the class is made.
void import_datetime_api() {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    }
    if (g_fromisoformat == nullptr) {
        g_fromisoformat = PyObject_GetAttrString(reinterpret_cast<PyObject *>(PyDateTimeAPI->DateTimeType), "fromisoformat");
        if (g_fromisoformat == nullptr) throw py::error_already_set();
    }
}

bool is_instance(py::handle o, const py::object &cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Standard Base64 with padding, as an ASCII text.
py::object base64_text(const unsigned char *data, Py_ssize_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const Py_ssize_t out_len = 4 * ((n + 2) / 3);
    py::object out = steal(PyUnicode_New(out_len, 127));
    char *p = reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(out.ptr()));
    Py_ssize_t i = 0;
    for (; i + 2 < n; i += 3) {
        const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        *p++ = alphabet[(v >> 18) & 63];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = alphabet[(v >> 6) & 63];
        *p++ = alphabet[v & 63];
    }
    if (i < n) {
        unsigned v = unsigned(data[i]) << 16;
        if (i + 1 < n) v |= unsigned(data[i + 1]) << 8;
        *p++ = alphabet[(v >> 18) & 63];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = (i + 1 < n) ? alphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    return out;
}

// isoformat() of an exact naive datetime or of an exact date.
py::object naive_iso(PyObject *o, bool with_time) {
    char buf[48];
    char *p = iso::put_date(buf, PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
    if (with_time) {
        *p++ = 'T';
        p = iso::put_digits(p, static_cast<uint64_t>(PyDateTime_DATE_GET_HOUR(o)), 2);
        *p++ = ':';
        p = iso::put_digits(p, static_cast<uint64_t>(PyDateTime_DATE_GET_MINUTE(o)), 2);
        *p++ = ':';
        p = iso::put_digits(p, static_cast<uint64_t>(PyDateTime_DATE_GET_SECOND(o)), 2);
        const int micro = PyDateTime_DATE_GET_MICROSECOND(o);
        if (micro != 0) {
            *p++ = '.';
            p = iso::put_digits(p, static_cast<uint64_t>(micro), 6);
        }
    }
    return steal(iso::ascii_text(buf, static_cast<size_t>(p - buf)));
}

}  // namespace

// ---------------------------------------------------------------- to_wire

ToWire::ToWire(Bridge *b) : b_(b) {
    py::object current = b->global(names().g_Serializer).attr(py::handle(names().to_wire));
    if (!current.is(b->to_wire_fn)) {
        native_ = false;
        replaced_ = std::move(current);
    }
}

PyObject *ToWire::call_replaced(py::handle v) {
    PyObject *r = PyObject_CallOneArg(replaced_.ptr(), v.ptr());
    if (r == nullptr) throw py::error_already_set();
    return r;
}

void ToWire::need_numpy() {
    if (numpy_ready_) return;
    np_ = b_->global(names().g_np);
    np_bool_ = np_.attr("bool_");
    np_integer_ = np_.attr("integer");
    np_floating_ = np_.attr("floating");
    np_datetime64_ = np_.attr("datetime64");
    np_timedelta64_ = np_.attr("timedelta64");
    np_ndarray_ = np_.attr("ndarray");
    np_masked_ = np_.attr("ma").attr("masked");
    numpy_ready_ = true;
}

void ToWire::need_pandas() {
    if (pandas_ready_) return;
    pd_ = b_->global(names().g_pd);
    pd_Series_ = pd_.attr("Series");
    pd_DataFrame_ = pd_.attr("DataFrame");
    pd_Timestamp_ = pd_.attr("Timestamp");
    pd_NaT_ = pd_.attr("NaT");
    pd_NA_ = pd_.attr("NA");
    pandas_ready_ = true;
}

py::object ToWire::np() {
    need_numpy();
    return np_;
}

py::object ToWire::pd() {
    need_pandas();
    return pd_;
}

py::object ToWire::convert(py::handle v) {
    PyObject *o = v.ptr();
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyFloat_Type) return wire_from(Tag::Float, o);
    if (t == &PyLong_Type) return wire_from(Tag::Int, o);
    if (t == &PyUnicode_Type) return wire_from(Tag::String, o);
    if (o == Py_None) return wire_from(Tag::Null, Py_None);
    if (t == &PyBool_Type) return wire_from(Tag::Bool, o);
    if (t == &PyList_Type || t == &PyTuple_Type) return sequence(v);
    if (t == &PyDict_Type) return mapping(v);
    return general(v);
}

// The uncommon values: convert() has already answered the exact scalars,
// None and booleans (bool has no subclasses), lists, tuples and dicts.
py::object ToWire::general(py::handle v) {
    // Every way back into the rules from here (array cells, the element of a
    // 0-d array, frame and series cells, polars rows) passes this guard, as
    // list and dict elements pass theirs: a value nested without end, or one
    // that holds itself, ends in RecursionError instead of exhausting the C stack.
    NestingGuard guard(NESTING);
    PyObject *o = v.ptr();
    const Names &n = names();
    // 1-2: None and booleans were convert()'s; pandas' missing value is an
    // empty cell like None; numpy's booleans come before integers (True is
    // never an "Int")
    need_pandas();
    if (v.is(pd_NA_)) return wire_from(Tag::Null, Py_None);
    need_numpy();
    if (is_instance(v, np_bool_)) return wire_from(Tag::Bool, truthy(v) ? Py_True : Py_False);
    // 3-4: numbers; numpy's integer and floating scalars stay numbers, but a
    // numpy duration (an integer to numpy) is a duration
    if (PyLong_Check(o)) return wire_from(Tag::Int, steal(PyNumber_Long(o)));
    if (is_instance(v, np_timedelta64_)) return timedelta64_to_wire(*this, v);
    if (is_instance(v, np_integer_)) return wire_from(Tag::Int, steal(PyNumber_Long(o)));
    if (PyFloat_Check(o) || is_instance(v, np_floating_)) return wire_from(Tag::Float, steal(PyNumber_Float(o)));
    // 5: texts, subclasses kept as they are
    if (PyUnicode_Check(o)) return wire_from(Tag::String, o);
    // 6: dates and moments
    if (PyDate_Check(o)) return date(v);
    if (is_instance(v, np_datetime64_)) return datetime64_to_wire(*this, v);
    if (is_instance(v, pd_Timestamp_)) return date(v);
    // durations (datetime.timedelta, pandas' Timedelta and every other
    // subclass): their own text, as str() gives it
    if (PyDelta_Check(o)) return wire_from(Tag::String, steal(PyObject_Str(o)));
    // 7: bytes
    if (PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o)) return bytes(v);
    // 8-9: containers, subclasses by value
    if (PyList_Check(o) || PyTuple_Check(o)) return sequence(v);
    if (PyDict_Check(o)) return mapping(v);
    // numpy arrays as nested "Array"s of their elements. numpy's masked
    // element is a missing value; it is a 0-d array whose element is itself,
    // so the array rule would never reach a value.
    if (v.is(np_masked_)) return wire_from(Tag::Null, Py_None);
    if (is_instance(v, np_ndarray_)) return ndarray_to_wire(*this, v);
    // 10-11: table-like data as rows
    if (is_instance(v, pd_Series_)) return pandas_to_wire(*this, v, true);
    if (is_instance(v, pd_DataFrame_)) return pandas_to_wire(*this, v, false);
    if (truthy(b_->global(n.g_HAS_POLARS))) {
        py::object pl = b_->global(n.g_pl);
        if (is_instance(v, pl.attr("Series"))) return polars_to_wire(*this, pl, v, true);
        if (is_instance(v, pl.attr("DataFrame"))) return polars_to_wire(*this, pl, v, false);
    }
    // references to add-in objects, tested before any COM probe so that
    // the probe never reads a proxy's attributes remotely
    if (is_instance(v, b_->global(n.g_OfficeJsObject))) {
        py::object type_name = v.attr(py::handle(n._internal_typeName));
        py::object id = v.attr(py::handle(n._internal_id));
        return make_wire(type_name.ptr(), id, true);
    }
    if (truthy(b_->global(n.g_HAS_COM)) && truthy(b_->global(n.g_is_com_object)(v))) {
        py::object payload = b_->global(n.g_serialize_com_object)(v);
        return wire_from(Tag::COM_Object, payload);
    }
    if (PyCallable_Check(o)) {
        py::object messaging = b_->global(n.g_messaging);
        py::object id = steal(PyObject_CallMethodOneArg(messaging.ptr(), n.register_callable, o));
        return make_wire(n.Python_Function, id, true);
    }
    return wire_from(Tag::String, steal(PyObject_Str(o)));
}

py::object ToWire::sequence(py::handle v) {
    NestingGuard guard(NESTING);
    PyObject *o = v.ptr();
    // The result list is made once every element is converted (see Items).
    Items items;
    if (PyList_CheckExact(o)) {
        // Walked by index like a list iterator: a list that changes size while
        // its elements convert is read up to its current end.
        items.reserve(static_cast<size_t>(PyList_GET_SIZE(o)));
        for (Py_ssize_t i = 0;; ++i) {
#ifdef Py_GIL_DISABLED
            PyObject *item = list_item_ref(o, i);
            if (item == nullptr) break;
            py::object held = py::reinterpret_steal<py::object>(item);
#else
            // Read borrowed, held before anything can run (scalars run no Python code).
            if (i >= PyList_GET_SIZE(o)) break;
            PyObject *item = PyList_GET_ITEM(o, i);
            py::object held;
#endif
            Tag kind;
            if (native_ && scalar_kind(item, kind)) {
                items.push(wire_from(kind, item));
            } else {
                if (!held) held = py::reinterpret_borrow<py::object>(item);
                items.push(cell(item));
            }
        }
    } else if (PyTuple_CheckExact(o)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(o);
        items.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) items.push(cell(PyTuple_GET_ITEM(o, i)));
    } else {
        py::object it = steal(PyObject_GetIter(o));
        while (PyObject *item = PyIter_Next(it.ptr())) {
            py::object held = py::reinterpret_steal<py::object>(item);
            items.push(cell(item));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return wire_from(Tag::Array, items.take_list());
}

py::object ToWire::mapping(py::handle v) {
    NestingGuard guard(NESTING);
    PyObject *o = v.ptr();
    py::object out = steal(PyDict_New());
    if (PyDict_CheckExact(o)) {
        // A private copy: converting a value may run code that changes the original.
        py::object copy = steal(PyDict_Copy(o));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(copy.ptr(), &pos, &key, &value)) {
            if (PyDict_SetItem(out.ptr(), key, cell(value).ptr()) < 0) throw py::error_already_set();
        }
    } else {
        py::object it = steal(PyObject_GetIter(v.attr("items")().ptr()));
        while (PyObject *pair = PyIter_Next(it.ptr())) {
            py::object held = py::reinterpret_steal<py::object>(pair);
            py::object key = steal(PySequence_GetItem(pair, 0));
            py::object item = steal(PySequence_GetItem(pair, 1));
            if (PyDict_SetItem(out.ptr(), key.ptr(), cell(item.ptr()).ptr()) < 0) throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return wire_from(Tag::Dict, out);
}

py::object ToWire::date(py::handle v) {
    PyObject *o = v.ptr();
    if (PyDateTime_CheckExact(o)) {
        PyObject *tz = PyDateTime_DATE_GET_TZINFO(o);
        // a tzinfo object that is false in a Boolean test still sets the offset
        if (tz == Py_None) return date_text(naive_iso(o, true));
        py::object utc = v.attr("astimezone")(py::handle(PyDateTime_TimeZone_UTC));
        return date_text(utc.attr("isoformat")());
    }
    if (PyDate_CheckExact(o)) return date_text(naive_iso(o, false));
    need_pandas();
    // pandas' missing moment holds no time to write: a Date without value,
    // as numpy's NaT gives.
    if (v.is(pd_NaT_)) return date_null();
    if (PyDateTime_Check(o)) {
        py::object tz = v.attr("tzinfo");
        if (!tz.is_none()) return date_text(v.attr("astimezone")(py::handle(PyDateTime_TimeZone_UTC)).attr("isoformat")());
    }
    return date_text(v.attr("isoformat")());
}

py::object ToWire::bytes(py::handle v) {
    py::object data = steal(PyObject_Bytes(v.ptr()));
    return wire_from(Tag::Bytes, base64_text(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data.ptr())),
                                 PyBytes_GET_SIZE(data.ptr())));
}

// -------------------------------------------------------------- from_wire

namespace {

Tag tag_of_ascii(const char *s, Py_ssize_t len) {
    auto is = [&](const char *t) { return std::strncmp(s, t, static_cast<size_t>(len)) == 0 && t[len] == '\0'; };
    switch (len) {
        case 3: return is("Int") ? Tag::Int : Tag::None;
        case 4:
            if (is("Null")) return Tag::Null;
            if (is("Bool")) return Tag::Bool;
            if (is("Date")) return Tag::Date;
            if (is("Dict")) return Tag::Dict;
            return Tag::None;
        case 5:
            if (is("Float")) return Tag::Float;
            if (is("Bytes")) return Tag::Bytes;
            if (is("Array")) return Tag::Array;
            return Tag::None;
        case 6: return is("String") ? Tag::String : Tag::None;
        case 10: return is("COM_Object") ? Tag::COM_Object : Tag::None;
        case 15: return is("Python_Function") ? Tag::Python_Function : Tag::None;
        default: return Tag::None;
    }
}

Tag tag_of(PyObject *tag) {
    if (PyUnicode_CheckExact(tag)) {
        if (!PyUnicode_IS_ASCII(tag)) return Tag::None;
        return tag_of_ascii(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(tag)), PyUnicode_GET_LENGTH(tag));
    }
    // Anything else is compared with each tag in turn, as `==` does.
    const Names &n = names();
    const std::pair<PyObject *, Tag> order[] = {
        {n.Null, Tag::Null},     {n.Bool, Tag::Bool},   {n.Int, Tag::Int},
        {n.Float, Tag::Float},   {n.String, Tag::String}, {n.Date, Tag::Date},
        {n.Bytes, Tag::Bytes},   {n.Array, Tag::Array}, {n.Dict, Tag::Dict},
        {n.COM_Object, Tag::COM_Object}, {n.Python_Function, Tag::Python_Function},
    };
    for (const auto &[text, t] : order) {
        int eq = PyObject_RichCompareBool(tag, text, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return t;
    }
    return Tag::None;
}

py::object entry(PyObject *wire, PyObject *key) {
    PyObject *found = nullptr;
    if (pycore::dict_get_item_ref(wire, key, &found) < 0) throw py::error_already_set();
    return found ? py::reinterpret_steal<py::object>(found) : py::none();
}

}  // namespace

FromWire::FromWire(Bridge *b) : b_(b) {
    py::object current = b->global(names().g_Serializer).attr(py::handle(names().from_wire));
    if (!current.is(b->from_wire_fn)) {
        native_ = false;
        replaced_ = std::move(current);
    }
}

py::object FromWire::nested(py::handle wire) {
    if (native_) return convert(wire);
    return steal(PyObject_CallOneArg(replaced_.ptr(), wire.ptr()));
}

py::object FromWire::convert(py::handle wire) {
    PyObject *w = wire.ptr();
    if (!PyDict_CheckExact(w)) pycore::raise_arg_type("wire", "dict", wire);
    const Names &n = names();
    py::object tag = entry(w, n.type);
    py::object value = entry(w, n.value);
    switch (tag_of(tag.ptr())) {
        case Tag::Null: return py::none();
        case Tag::Bool: return py::bool_(truthy(value));
        case Tag::Int: return steal(PyNumber_Long(value.ptr()));
        case Tag::Float: return steal(PyNumber_Float(value.ptr()));
        case Tag::String: return steal(PyObject_Str(value.ptr()));
        case Tag::Date: return date(value);
        case Tag::Bytes: {
            py::object decode = b_->global(n.g_base64).attr("b64decode");
            return decode(truthy(value) ? py::object(value) : py::object(py::bytes("")));
        }
        case Tag::Array: return array(entry(w, n.id), value);
        case Tag::Dict: return dict(entry(w, n.id), value);
        case Tag::COM_Object:
            if (truthy(b_->global(n.g_HAS_COM))) return b_->global(n.g_deserialize_com_object)(value);
            break;
        case Tag::Python_Function:
            return steal(PyObject_CallMethodOneArg(b_->global(n.g_messaging).ptr(), n.get_callable, value.ptr()));
        case Tag::None: break;
    }
    if (truthy(entry(w, n.isSpec))) {
        py::object id = steal(PyNumber_Long(value.ptr()));
        return b_->global(n.g_OfficeJsObject)(id, tag);
    }
    return steal(PyObject_Str(value.ptr()));
}

py::object FromWire::date(py::handle value) {
    PyObject *r = PyObject_CallOneArg(g_fromisoformat, value.ptr());
    if (r != nullptr) return steal(r);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(value);
}

py::object FromWire::array(py::handle id, py::handle value) {
    if (!array_cls_) array_cls_ = b_->global(names().g_OfficeJsArray);
    py::object arr = array_cls_(id);
    NestingGuard guard(NESTING_BACK);
    if (!truthy(value)) return arr;
    PyObject *src = value.ptr();
    if (PyList_CheckExact(src)) {
        for (Py_ssize_t i = 0;; ++i) {
            PyObject *item = list_item_ref(src, i);
            if (item == nullptr) break;
            py::object held = py::reinterpret_steal<py::object>(item);
            if (PyList_Append(arr.ptr(), nested(item).ptr()) < 0) throw py::error_already_set();
        }
    } else {
        py::object it = steal(PyObject_GetIter(src));
        while (PyObject *item = PyIter_Next(it.ptr())) {
            py::object held = py::reinterpret_steal<py::object>(item);
            if (PyList_Append(arr.ptr(), nested(item).ptr()) < 0) throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return arr;
}

py::object FromWire::dict(py::handle id, py::handle value) {
    if (!dict_cls_) dict_cls_ = b_->global(names().g_OfficeJsDict);
    py::object d = dict_cls_(id);
    NestingGuard guard(NESTING_BACK);
    if (!truthy(value)) return d;
    py::object decoded = steal(PyDict_New());
    py::object items = value.attr("items")();
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject *pair = PyIter_Next(it.ptr())) {
        py::object held = py::reinterpret_steal<py::object>(pair);
        py::object key = steal(PySequence_GetItem(pair, 0));
        py::object item = steal(PySequence_GetItem(pair, 1));
        if (PyDict_SetItem(decoded.ptr(), key.ptr(), nested(item).ptr()) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyDict_Update(d.ptr(), decoded.ptr()) < 0) throw py::error_already_set();
    return d;
}

// ------------------------------------------------------------ the class

py::object make_serializer(Bridge *b) {
    import_datetime_api();
    py::object object_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    pycore::ClassBuilder cls("Serializer", py::make_tuple(object_type), b->module_name);
    cls.doc("Converts Python values to and from the tagged wire format shared with the add-in.");
    cls.staticmethod(
        "to_wire", [b](py::object value) { return ToWire(b).convert(value); }, py::arg("value"),
        "Return the wire value ({\"type\", \"value\", \"isSpec\"}) of any Python value.");
    cls.staticmethod(
        "from_wire", [b](py::object wire) { return FromWire(b).convert(wire); }, py::arg("wire"),
        "Return the Python value of a wire value (a plain dict).");
    py::object built = cls.build();
    b->to_wire_fn = built.attr("to_wire");
    b->from_wire_fn = built.attr("from_wire");
    return built;
}

}  // namespace hostproxy
