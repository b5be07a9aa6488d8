// numpy arrays and pandas/polars data frames to wire values.
//
// A frame becomes an "Array" of row "Array"s whose first row holds the column
// labels. The plain rule goes through `values.tolist()` (pandas) or `rows()`
// (polars) and boxes every cell as a Python object; here each column is read
// from its own array by its dtype and only the cells that need the general
// rules (object and text columns, values out of the native range) become
// Python objects first. Cells that can run user code (object columns) are
// converted in row order, as the plain rule converts them.
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "hostproxy/isotext.hpp"
#include "hostproxy/wire.hpp"

namespace hostproxy {

namespace {

// A read-only view of an array's memory (PEP 3118).
class Buffer {
public:
    explicit Buffer(py::handle o) : owner_(py::reinterpret_borrow<py::object>(o)) {
        if (PyObject_GetBuffer(o.ptr(), &view_, PyBUF_RECORDS_RO) < 0) throw py::error_already_set();
    }
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    const Py_buffer &view() const { return view_; }

private:
    py::object owner_;
    Py_buffer view_{};
};

enum class Kind { F64, F32, F16, Int, UInt, Bool, Obj, Time, Duration, Unsupported };

bool host_little_endian() {
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// The element kind of a one-letter buffer format ("d", "<q", "O", ...).
Kind kind_of(const Py_buffer &v) {
    const char *f = v.format ? v.format : "B";
    if (*f == '@' || *f == '=') {
        ++f;
    } else if (*f == '<' || *f == '>' || *f == '!') {
        const bool little = *f == '<';
        if (little != host_little_endian()) return Kind::Unsupported;
        ++f;
    }
    if (f[0] == '\0' || f[1] != '\0') return Kind::Unsupported;
    const Py_ssize_t size = v.itemsize;
    switch (f[0]) {
        case 'd': return size == 8 ? Kind::F64 : Kind::Unsupported;
        case 'f': return size == 4 ? Kind::F32 : Kind::Unsupported;
        case 'e': return size == 2 ? Kind::F16 : Kind::Unsupported;
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
            return (size == 1 || size == 2 || size == 4 || size == 8) ? Kind::Int : Kind::Unsupported;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
            return (size == 1 || size == 2 || size == 4 || size == 8) ? Kind::UInt : Kind::Unsupported;
        case '?': return size == 1 ? Kind::Bool : Kind::Unsupported;
        case 'O': return size == static_cast<Py_ssize_t>(sizeof(PyObject *)) ? Kind::Obj : Kind::Unsupported;
        default: return Kind::Unsupported;
    }
}

template <class T>
T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

int64_t load_int(const char *p, Py_ssize_t size) {
    switch (size) {
        case 1: return load<int8_t>(p);
        case 2: return load<int16_t>(p);
        case 4: return load<int32_t>(p);
        default: return load<int64_t>(p);
    }
}

uint64_t load_uint(const char *p, Py_ssize_t size) {
    switch (size) {
        case 1: return load<uint8_t>(p);
        case 2: return load<uint16_t>(p);
        case 4: return load<uint32_t>(p);
        default: return load<uint64_t>(p);
    }
}

// How the cells of one array (or column) become wire values.
struct Cells {
    Kind kind = Kind::Unsupported;
    Py_ssize_t size = 0;
    // Time cells: int64 counts of `unit` since 1970.
    iso::Unit unit = iso::Unit::Other;
    iso::Fraction fraction = iso::Fraction::Micro;
    bool utc = false;
    // Duration cells: int64 counts of `mult` units of `per` attoseconds.
    __int128 per = 0;
    int64_t mult = 1;
    // The wire value of a moment that is not written natively (far years),
    // given its count and its row.
    std::function<py::object(int64_t, Py_ssize_t)> outside;
};

py::object float_cell(double x) { return wire_from(Tag::Float, steal(PyFloat_FromDouble(x))); }

py::object time_cell(ToWire &tw, const Cells &c, int64_t v, Py_ssize_t row) {
    if (v == iso::NAT) return tw.date_null();
    iso::Moment mo;
    char buf[48];
    size_t len = 0;
    if (iso::moment_of(v, c.unit, mo)) len = iso::format(mo, c.fraction, c.utc, buf);
    if (len == 0) return c.outside(v, row);
    return tw.date_text(steal(iso::ascii_text(buf, len)));
}

// A numpy duration: NaT is an empty cell, any other the text of its length.
py::object duration_cell(__int128 per, int64_t mult, int64_t v) {
    if (v == iso::NAT) return wire_from(Tag::Null, Py_None);
    char buf[96];
    const size_t len = iso::duration_format(v, mult, per, buf);
    return wire_from(Tag::String, steal(iso::ascii_text(buf, len)));
}

// The wire value of the element at p; row is the element's row (for messages
// and far moments).
py::object cell_at(ToWire &tw, const Cells &c, const char *p, Py_ssize_t row) {
    switch (c.kind) {
        case Kind::F64: return float_cell(load<double>(p));
        case Kind::F32: return float_cell(static_cast<double>(load<float>(p)));
        case Kind::F16: {
            double x = PyFloat_Unpack2(p, host_little_endian() ? 1 : 0);
            if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return float_cell(x);
        }
        case Kind::Int: return wire_from(Tag::Int, steal(PyLong_FromLongLong(load_int(p, c.size))));
        case Kind::UInt: return wire_from(Tag::Int, steal(PyLong_FromUnsignedLongLong(load_uint(p, c.size))));
        case Kind::Bool: return wire_from(Tag::Bool, *p ? Py_True : Py_False);
        case Kind::Obj: {
            py::object held = py::reinterpret_borrow<py::object>(load<PyObject *>(p));
            if (!held) held = py::none();
            return tw.cell(held.ptr());
        }
        case Kind::Time: return time_cell(tw, c, load<int64_t>(p), row);
        case Kind::Duration: return duration_cell(c.per, c.mult, load<int64_t>(p));
        case Kind::Unsupported: break;
    }
    throw std::logic_error("unsupported cell kind");
}

// ------------------------------------------------------------ numpy arrays

// Nested lists of wire values over the dimensions of a strided array, in
// row order (C order); the innermost dimension holds the cells.
py::object nd_level(ToWire &tw, const Py_buffer &v, const Cells &c, int dim, const char *ptr) {
    const Py_ssize_t n = v.shape[dim];
    const Py_ssize_t stride = v.strides[dim];
    Items items;
    items.reserve(static_cast<size_t>(n));
    if (dim == v.ndim - 1) {
        for (Py_ssize_t i = 0; i < n; ++i) items.push(cell_at(tw, c, ptr + i * stride, i));
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) items.push(wire_from(Tag::Array, nd_level(tw, v, c, dim + 1, ptr + i * stride)));
    }
    return items.take_list();
}

// The unit of a datetime64 dtype, or Other for calendar units and multiples.
iso::Unit time_unit(ToWire &tw, py::handle dtype) {
    py::tuple data = tw.np().attr("datetime_data")(dtype);
    if (py::int_(data[1]).cast<long long>() != 1) return iso::Unit::Other;
    return iso::unit_from(py::str(data[0]).cast<std::string>());
}

// Texts of numpy datetime64 values at microsecond precision; NaT has no text.
py::object numpy_moment_wire(ToWire &tw, py::handle text) {
    py::str plain(text);  // numpy hands out its own text subclass
    if (plain.cast<std::string>() == "NaT") return tw.date_null();
    return tw.date_text(plain);
}

py::object map_texts(ToWire &tw, py::handle texts) {
    if (!PyList_Check(texts.ptr())) return numpy_moment_wire(tw, texts);
    // Our own list from tolist(); its length is read again for every item all
    // the same (code that an allocation runs may reach it through the collector).
    Items items;
    items.reserve(static_cast<size_t>(PyList_GET_SIZE(texts.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(texts.ptr(), i));
        items.push(PyList_Check(item.ptr()) ? wire_from(Tag::Array, map_texts(tw, item)) : numpy_moment_wire(tw, item));
    }
    return items.take_list();
}

// datetime64 arrays: every element is the ISO 8601 text of its moment at
// microsecond precision, NaT a Date without value.
py::object datetime64_array(ToWire &tw, py::handle arr) {
    py::object np = tw.np();
    iso::Unit unit = time_unit(tw, arr.attr("dtype"));
    if (unit == iso::Unit::Other) {
        py::object texts = np.attr("datetime_as_string")(arr, py::arg("unit") = "us").attr("tolist")();
        return wire_from(Tag::Array, map_texts(tw, texts));
    }
    py::object counts = arr.attr("view")("i8");
    Buffer buf(counts);
    Cells c;
    c.kind = Kind::Time;
    c.unit = unit;
    c.fraction = iso::Fraction::Micro;
    py::object unit_name = py::tuple(np.attr("datetime_data")(arr.attr("dtype")))[0];
    c.outside = [&tw, np, unit_name](int64_t v, Py_ssize_t) {
        py::object moment = np.attr("datetime64")(v, unit_name);
        return numpy_moment_wire(tw, np.attr("datetime_as_string")(moment, py::arg("unit") = "us"));
    };
    return wire_from(Tag::Array, nd_level(tw, buf.view(), c, 0, static_cast<const char *>(buf.view().buf)));
}

bool native_kind(Kind k) { return k != Kind::Unsupported && k != Kind::Time && k != Kind::Duration; }

// The length of one unit of a timedelta64 dtype, in attoseconds, and the
// dtype's multiple of it; false for the units of no fixed length.
bool duration_unit(ToWire &tw, py::handle dtype, Cells &c) {
    py::tuple data = tw.np().attr("datetime_data")(dtype);
    c.per = iso::attoseconds_per(py::str(data[0]).cast<std::string>());
    c.mult = py::int_(data[1]).cast<int64_t>();
    c.kind = Kind::Duration;
    return c.per != 0;
}

// timedelta64 arrays in the machine's byte order: every element as its own
// duration scalar gives it.
py::object duration_array(ToWire &tw, py::handle arr) {
    Cells c;
    // years, months and durations without a unit: element by element
    if (!duration_unit(tw, arr.attr("dtype"), c)) return tw.nested(steal(PySequence_List(arr.ptr())));
    py::object counts = arr.attr("view")("i8");
    Buffer buf(counts);
    return wire_from(Tag::Array, nd_level(tw, buf.view(), c, 0, static_cast<const char *>(buf.view().buf)));
}

}  // namespace

py::object ndarray_to_wire(ToWire &tw, py::handle arr) {
    const int ndim = py::int_(arr.attr("ndim")).cast<int>();
    const std::string kind = py::str(arr.attr("dtype").attr("kind")).cast<std::string>();
    if (ndim == 0) return tw.nested(arr[py::tuple()]);
    const bool exact = Py_TYPE(arr.ptr()) == reinterpret_cast<PyTypeObject *>(tw.np().attr("ndarray").ptr());
    if (kind == "M" && !exact) {
        // A subclass gives its elements as iterating it gives them: a masked
        // array gives its masked element, never the moment hidden under the mask.
        return tw.nested(steal(PySequence_List(arr.ptr())));
    }
    if (kind == "M") {
        // Counts are read (and numpy formats them) in the machine's byte
        // order only: numpy's datetime_as_string reads a byte-swapped array
        // as NaT.
        py::object moments = tw.np().attr("asarray")(arr);
        py::object dtype = moments.attr("dtype");
        if (!truthy(dtype.attr("isnative"))) moments = moments.attr("astype")(dtype.attr("newbyteorder")("="));
        return datetime64_array(tw, moments);
    }
    if (kind == "m") {
        // as for moments: a subclass by its elements, counts in native order
        if (!exact) return tw.nested(steal(PySequence_List(arr.ptr())));
        py::object durations = py::reinterpret_borrow<py::object>(arr);
        py::object dtype = durations.attr("dtype");
        if (!truthy(dtype.attr("isnative"))) durations = durations.attr("astype")(dtype.attr("newbyteorder")("="));
        return duration_array(tw, durations);
    }
    if (exact && tw.native() && (kind == "f" || kind == "i" || kind == "u" || kind == "b" || kind == "O")) {
        Buffer buf(arr);
        Cells c;
        c.kind = kind_of(buf.view());
        c.size = buf.view().itemsize;
        if (native_kind(c.kind))
            return wire_from(Tag::Array, nd_level(tw, buf.view(), c, 0, static_cast<const char *>(buf.view().buf)));
    }
    return tw.nested(arr.attr("tolist")());
}

py::object timedelta64_to_wire(ToWire &tw, py::handle scalar) {
    Cells c;
    if (!duration_unit(tw, scalar.attr("dtype"), c)) {
        if (truthy(tw.np().attr("isnat")(scalar))) return wire_from(Tag::Null, Py_None);
        return wire_from(Tag::String, steal(PyObject_Str(scalar.ptr())));
    }
    return duration_cell(c.per, c.mult, py::int_(scalar.attr("astype")("i8")).cast<int64_t>());
}

py::object datetime64_to_wire(ToWire &tw, py::handle scalar) {
    py::object one = tw.np().attr("array")(py::make_tuple(scalar));
    py::object wire = datetime64_array(tw, one);
    py::list items = wire[py::str("value")];
    return items[0];
}

// ------------------------------------------------------------ data frames

namespace {

// One column of a table, read natively from an array or taken from a list of
// Python cells.
struct Column {
    Cells cells;
    std::unique_ptr<Buffer> buffer;
    const char *base = nullptr;
    Py_ssize_t stride = 0;
    py::object list;  // Python cells (kind Obj without a buffer)
    py::object keep;  // the array the buffer views
    Py_ssize_t length = 0;  // cells in the buffer or the list

    bool deferred() const { return cells.kind == Kind::Obj; }
};

void view_array(Column &col, py::object array) {
    col.keep = std::move(array);
    col.buffer = std::make_unique<Buffer>(col.keep);
    const Py_buffer &v = col.buffer->view();
    if (v.ndim != 1) throw std::logic_error("column array is not one-dimensional");
    col.base = static_cast<const char *>(v.buf);
    col.stride = v.strides[0];
    col.length = v.shape[0];
    col.cells.size = v.itemsize;
    if (col.cells.kind != Kind::Time && col.cells.kind != Kind::Duration) col.cells.kind = kind_of(v);
}

[[noreturn]] void changed_size(Py_ssize_t nrows, Py_ssize_t length);

py::object column_cell(ToWire &tw, const Column &col, Py_ssize_t i) {
    if (col.list) {
        // Our own list, but code that converting a cell runs may still reach
        // it (gc.get_objects()) and change it.
        const Py_ssize_t size = PyList_GET_SIZE(col.list.ptr());
        if (i >= size) changed_size(col.length, size);
        py::object held = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(col.list.ptr(), i));
        return tw.cell(held.ptr());
    }
    return cell_at(tw, col.cells, col.base + i * col.stride, i);
}

void take_list(Column &col, py::object list) {
    col.buffer.reset();
    col.keep = py::object();
    col.cells.kind = Kind::Obj;
    if (!PyList_CheckExact(list.ptr())) throw std::logic_error("column cells are not a list");
    col.length = PyList_GET_SIZE(list.ptr());
    col.list = std::move(list);
}

// A frame whose columns do not all hold `nrows` cells changed while it was
// read (another thread, or code that reading it ran).
[[noreturn]] void changed_size(Py_ssize_t nrows, Py_ssize_t length) {
    PyErr_Format(PyExc_RuntimeError, "frame changed size during conversion (a column has %zd rows, not %zd)", length,
                 nrows);
    throw py::error_already_set();
}

// [header, row, row, ...] as one "Array" of "Array"s. Columns that cannot run
// code are filled first, one column at a time; the other cells follow in row
// order. Every column's own length is checked before it is read; the arrays
// and lists they read are held, so that length cannot change afterwards.
py::object table_wire(ToWire &tw, py::handle header, std::vector<Column> &cols, Py_ssize_t nrows) {
    py::object header_wire = tw.nested(header);
    const size_t ncols = cols.size();
    const size_t rows = static_cast<size_t>(nrows);
    for (const Column &col : cols)
        if (col.length != nrows) changed_size(nrows, col.length);
    // Every row's cells exist before its list is made (see Items).
    Items cells(rows * ncols);
    for (size_t j = 0; j < ncols; ++j) {
        const Column &col = cols[j];
        if (col.deferred() || col.list) continue;
        for (size_t i = 0; i < rows; ++i) cells.set(i * ncols + j, column_cell(tw, col, static_cast<Py_ssize_t>(i)));
    }
    for (size_t i = 0; i < rows; ++i) {
        for (size_t j = 0; j < ncols; ++j) {
            const Column &col = cols[j];
            if (!(col.deferred() || col.list)) continue;
            cells.set(i * ncols + j, column_cell(tw, col, static_cast<Py_ssize_t>(i)));
        }
    }
    Items out;
    out.reserve(rows + 1);
    out.push(std::move(header_wire));
    for (size_t i = 0; i < rows; ++i) out.push(wire_from(Tag::Array, cells.take_list(i * ncols, (i + 1) * ncols)));
    return wire_from(Tag::Array, out.take_list());
}

// A whole 2-D values array with its header row in front.
py::object values_wire(ToWire &tw, py::handle header, py::handle values, const Cells *time_cells) {
    py::object header_wire = tw.nested(header);
    py::object body;
    const std::string kind = py::str(values.attr("dtype").attr("kind")).cast<std::string>();
    std::unique_ptr<Buffer> buf;
    Cells c;
    if (time_cells != nullptr) {
        c = *time_cells;
        buf = std::make_unique<Buffer>(values.attr("view")("i8"));
    } else if (kind == "f" || kind == "i" || kind == "u" || kind == "b" || kind == "O") {
        buf = std::make_unique<Buffer>(values);
        c.kind = kind_of(buf->view());
        c.size = buf->view().itemsize;
        if (!native_kind(c.kind)) buf.reset();
    }
    Items out;
    out.push(std::move(header_wire));
    const bool native_rows = buf && buf->view().ndim == 2;
    if (native_rows) {
        // The buffer holds the array's shape for as long as it is held.
        body = nd_level(tw, buf->view(), c, 0, static_cast<const char *>(buf->view().buf));
    } else {
        // Rows as `tolist()` gives them, through the general rules.
        body = values.attr("tolist")();
        if (!PyList_CheckExact(body.ptr())) throw std::logic_error("tolist() gave no list");
    }
    // Our own list; its length is read again for every row all the same
    // (converting a row runs code that may reach it through the collector).
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(body.ptr())) + 1);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.ptr()); ++i) {
        py::object row = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(body.ptr(), i));
        if (native_rows) out.push(row);
        else out.push(tw.nested(row));
    }
    return wire_from(Tag::Array, out.take_list());
}

// Duration: numpy durations; Masked: pandas' nullable numbers and booleans,
// whose cells are their own numbers and NA.
enum class ColType { Numeric, Time, TimeZone, Object, Text, Duration, Masked, Other };

// Pandas Timestamps of a datetime64 column: the text pandas' isoformat() gives;
// far moments are boxed by pandas and go through the rules.
Cells timestamp_cells(ToWire &tw, iso::Unit unit, py::object unit_name, bool utc) {
    Cells c;
    c.kind = Kind::Time;
    c.unit = unit;
    c.fraction = iso::Fraction::Timestamp;
    c.utc = utc;
    py::object pd = tw.pd();
    py::object np = tw.np();
    c.outside = [&tw, pd, np, unit_name, utc](int64_t v, Py_ssize_t) {
        py::object stamp = pd.attr("Timestamp")(np.attr("datetime64")(v, unit_name));
        if (utc) stamp = stamp.attr("tz_localize")("UTC");
        return tw.convert(stamp);
    };
    return c;
}

}  // namespace

py::object pandas_to_wire(ToWire &tw, py::handle value, bool is_series) {
    py::object frame = is_series ? value.attr("to_frame")() : py::reinterpret_borrow<py::object>(value);
    py::object np = tw.np();
    py::object pd = tw.pd();

    if (!tw.native()) {
        py::object header = frame.attr("columns").attr("tolist")();
        // Rows as plain lists, handed whole to the replaced to_wire; datetime
        // frames are boxed by pandas so that moments stay moments.
        py::object values = frame.attr("values");
        const std::string values_kind = py::str(values.attr("dtype").attr("kind")).cast<std::string>();
        if (values_kind == "M" || values_kind == "m")
            values = frame.attr("astype")(py::str("object")).attr("values");
        py::list rows;
        rows.append(header);
        for (auto row : py::list(values.attr("tolist")())) rows.append(row);
        return tw.nested(rows);
    }

    // A plain frame over the same columns, taken at once: its columns stay as
    // they are while this one converts (pandas copies a shared column before
    // it changes it), whatever other threads or the cells' own code do to
    // `frame`. It has no `attrs`, which pandas would otherwise deep-copy into
    // every column taken from it (the time of a wide frame with `attrs` would
    // be quadratic), and no subclass's view of its index or columns.
    frame = pd.attr("DataFrame")(frame);
    py::object header = frame.attr("columns").attr("tolist")();
    py::list dtypes = frame.attr("dtypes").attr("tolist")();
    py::object np_dtype = np.attr("dtype");
    py::object tz_dtype = pd.attr("DatetimeTZDtype");
    py::object str_dtype = pd.attr("StringDtype");
    py::object arrays = pd.attr("arrays");
    py::object masked = py::make_tuple(arrays.attr("IntegerArray"), arrays.attr("FloatingArray"),
                                       arrays.attr("BooleanArray"));
    std::vector<ColType> types;
    bool all_numeric = true, any_other = false, by_column = false;
    for (auto d : dtypes) {
        ColType t = ColType::Other;
        if (PyObject_IsInstance(d.ptr(), np_dtype.ptr()) == 1) {
            const std::string k = py::str(d.attr("kind")).cast<std::string>();
            if (k == "f" || k == "i" || k == "u" || k == "b") t = ColType::Numeric;
            else if (k == "M") t = ColType::Time;
            else if (k == "O") t = ColType::Object;
            else if (k == "m") t = ColType::Duration;
        } else if (PyObject_IsInstance(d.ptr(), tz_dtype.ptr()) == 1) {
            t = ColType::TimeZone;
        } else if (PyObject_IsInstance(d.ptr(), str_dtype.ptr()) == 1) {
            t = ColType::Text;
        } else {
            py::object array_type = d.attr("construct_array_type")();
            const int r = PyObject_IsSubclass(array_type.ptr(), masked.ptr());
            if (r < 0) throw py::error_already_set();
            if (r == 1) t = ColType::Masked;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        by_column = by_column || t == ColType::Duration || t == ColType::Masked;
        all_numeric = all_numeric && t == ColType::Numeric;
        any_other = any_other || t == ColType::Other;
        types.push_back(t);
    }

    // Nullable and duration columns keep their own cells: pandas would
    // interleave them into floats, NaN and counts of nanoseconds.
    if (!by_column && (any_other || all_numeric)) {
        // pandas' own interleaving decides the cells.
        py::object values = frame.attr("values");
        if (py::str(values.attr("dtype").attr("kind")).cast<std::string>() == "M") {
            Cells c = timestamp_cells(tw, time_unit(tw, values.attr("dtype")),
                                      py::tuple(np.attr("datetime_data")(values.attr("dtype")))[0], false);
            return values_wire(tw, header, values, &c);
        }
        return values_wire(tw, header, values, nullptr);
    }
    // Mixed types: pandas interleaves them as objects, every cell boxed by
    // its column (floats, ints, booleans, Timestamps, the objects themselves).
    // Frames of datetime columns alone go the same way: each column is read
    // in its own unit, as the Timestamps of its cells hold it (the frame's
    // `values` would bring every column to the finest unit first, and a far
    // date past that unit's range would wrap).
    const Py_ssize_t nrows = py::len(frame.attr("index"));
    py::object iloc = frame.attr("iloc");
    py::object all_rows = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    std::vector<Column> cols(types.size());
    for (size_t j = 0; j < types.size(); ++j) {
        py::object series = iloc[py::make_tuple(all_rows, py::int_(j))];
        Column &col = cols[j];
        switch (types[j]) {
            case ColType::Numeric:
            case ColType::Object:
                view_array(col, series.attr("to_numpy")());
                break;
            case ColType::Time: {
                py::object arr = series.attr("to_numpy")();
                py::object dt = arr.attr("dtype");
                col.cells = timestamp_cells(tw, time_unit(tw, dt), py::tuple(np.attr("datetime_data")(dt))[0], false);
                view_array(col, arr.attr("view")("i8"));
                break;
            }
            case ColType::TimeZone: {
                py::object unit_name = series.attr("dtype").attr("unit");
                col.cells = timestamp_cells(tw, iso::unit_from(py::str(unit_name).cast<std::string>()), unit_name, true);
                view_array(col, np.attr("asarray")(series.attr("array").attr("asi8")));
                break;
            }
            case ColType::Text:
                view_array(col, series.attr("array").attr("astype")(py::str("object")));
                break;
            case ColType::Duration: {
                py::object arr = series.attr("to_numpy")();
                py::object dt = arr.attr("dtype");
                if (!truthy(dt.attr("isnative"))) arr = arr.attr("astype")(dt.attr("newbyteorder")("="));
                if (duration_unit(tw, arr.attr("dtype"), col.cells)) {
                    view_array(col, arr.attr("view")("i8"));
                } else {
                    take_list(col, steal(PySequence_List(arr.ptr())));
                }
                break;
            }
            case ColType::Masked:
            case ColType::Other: break;
        }
        if (col.list) continue;
        if (col.cells.kind == Kind::Unsupported || (col.cells.kind == Kind::Time && col.cells.unit == iso::Unit::Other)) {
            // Not readable natively: the boxed cells, through the rules.
            take_list(col, series.attr("array").attr("astype")(py::str("object")).attr("tolist")());
        }
    }
    return table_wire(tw, header, cols, nrows);
}

py::object polars_to_wire(ToWire &tw, py::handle pl, py::handle value, bool is_series) {
    py::object frame = is_series ? value.attr("to_frame")() : py::reinterpret_borrow<py::object>(value);
    if (!tw.native()) {
        py::list header = frame.attr("columns");
        py::list rows;
        rows.append(header);
        for (auto row : frame.attr("rows")()) rows.append(py::list(py::reinterpret_borrow<py::object>(row)));
        return tw.nested(rows);
    }
    py::tuple numeric = py::make_tuple(pl.attr("Float64"), pl.attr("Float32"), pl.attr("Int8"), pl.attr("Int16"),
                                       pl.attr("Int32"), pl.attr("Int64"), pl.attr("UInt8"), pl.attr("UInt16"),
                                       pl.attr("UInt32"), pl.attr("UInt64"), pl.attr("Boolean"));
    // The columns as they are now, in one call; their names make the header,
    // and the first one's length the row count. The frame itself may grow
    // meanwhile (`extend` in another thread): every column's cells are
    // checked against that count before they are read.
    py::list series_list = frame.attr("get_columns")();
    const size_t ncols = static_cast<size_t>(PyList_GET_SIZE(series_list.ptr()));
    py::list header;
    for (size_t j = 0; j < ncols; ++j) header.append(series_list[j].attr("name"));
    const Py_ssize_t nrows = ncols == 0 ? py::int_(frame.attr("height")).cast<Py_ssize_t>()
                                        : py::len(series_list[0]);
    std::vector<Column> cols(ncols);
    for (size_t j = 0; j < ncols; ++j) {
        py::object s = series_list[j];
        Column &col = cols[j];
        const int is_num = PySequence_Contains(numeric.ptr(), s.attr("dtype").ptr());
        if (is_num < 0) throw py::error_already_set();
        if (is_num == 1 && py::int_(s.attr("null_count")()).cast<Py_ssize_t>() == 0) {
            view_array(col, s.attr("to_numpy")());
            if (native_kind(col.cells.kind) && col.cells.kind != Kind::Obj) continue;
            col.buffer.reset();
            col.keep = py::object();
        }
        take_list(col, s.attr("to_list")());
    }
    return table_wire(tw, header, cols, nrows);
}

}  // namespace hostproxy
