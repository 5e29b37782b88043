#include "python/input_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vz::py {
namespace {

bool has_attr(PyObject* obj, const char* name) {
  PyObject* attr = PyObject_GetAttrString(obj, name);
  if (attr == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(attr);
  return true;
}

[[noreturn]] void raise_not_a_file(const std::string& path) {
  raise(PyExc_RuntimeError,
        "Path does not exist or is not a file: '" + path +
            "'. If you intended to process text content rather than a filename, convert it to bytes first "
            "using: your_text.encode('utf-8')");
}

// Items of an iterator from this many bytes on are kept as they are, not copied.
constexpr Py_ssize_t kIteratorViewMinimum = 64 << 10;

}  // namespace

std::unique_ptr<InputSource> InputSource::classify(PyObject* input) {
  std::unique_ptr<InputSource> src(new InputSource());
  if (PyBytes_Check(input)) {
    src->kind_ = Kind::Bytes;
    src->object_ = std::make_shared<SharedRef>(Ref::borrow(input));
    return src;
  }
  if (has_attr(input, "__iter__") && has_attr(input, "__next__")) {
    src->kind_ = Kind::Iterator;
    src->object_ = std::make_shared<SharedRef>(getattr(input, "__next__"));
    return src;
  }
  if (PyUnicode_Check(input)) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(input, &len);
    if (utf8 == nullptr) throw_error_set();
    std::string path(utf8, static_cast<size_t>(len));
    struct stat st {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      raise_not_a_file(path);
    }
    // Without blocking: a FIFO put in the file's place since the check would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      set_failure(Failure::os_errno(errno));
      throw_error_set();
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      raise_not_a_file(path);
    }
    src->kind_ = Kind::File;
    src->fd_ = fd;
    src->file_size_ = static_cast<std::uint64_t>(st.st_size);
    return src;
  }
  raise(PyExc_RuntimeError,
        "Input must be a bytes object, generator/iterator, or valid file path. For text content, convert to bytes "
        "using: your_text.encode('utf-8')");
}

InputSource::~InputSource() {
  reader_.reset();  // its thread reads from the descriptor
  if (fd_ >= 0) ::close(fd_);
}

Outcome<std::optional<pipeline::Block>> InputSource::next_chunk() {
  using Result = Outcome<std::optional<pipeline::Block>>;
  switch (kind_) {
    case Kind::Bytes: {
      if (consumed_) return std::optional<pipeline::Block>();
      consumed_ = true;
      Gil gil;
      char* data = nullptr;
      Py_ssize_t len = 0;
      PyBytes_AsStringAndSize(object_->get(), &data, &len);
      // The bytes object is immutable and kept alive by the block: a view, not a copy.
      return std::optional<pipeline::Block>(
          pipeline::Block(std::string_view(data, static_cast<size_t>(len)), object_));
    }
    case Kind::Iterator: {
      Gil gil;
      return python_code([&]() -> Result { return next_item(); });
    }
    case Kind::File: {
      if (!reader_) reader_ = std::make_unique<FileBlockReader>(fd_, kInputBlockSize, contiguous_);
      auto block = reader_->next();
      if (!block) return Result(tl::unexpect, Failure::os_errno(block.error()));
      if (!*block) return std::optional<pipeline::Block>();
      auto& b = **block;
      // A block read straight into the contiguous copy is a view kept alive by the copy.
      pipeline::Block out = b.only_in_copy ? pipeline::Block(b.copy, b.copy_owner) : pipeline::Block(std::move(b.bytes));
      if (b.copy_owner) out.set_contiguous_copy(b.copy, std::move(b.copy_owner));
      return std::optional<pipeline::Block>(std::move(out));
    }
  }
  return std::optional<pipeline::Block>();
}

Outcome<std::optional<pipeline::Block>> InputSource::next_item() {
  using Result = Outcome<std::optional<pipeline::Block>>;
  PyObject* item;
  {
    runtime::PythonCallout callout;
    item = PyObject_CallNoArgs(object_->get());
  }
  if (item == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
      PyErr_Clear();
      return std::optional<pipeline::Block>();
    }
    return Result(tl::unexpect, Failure::fetch_python_error());
  }
  Ref owned = Ref::steal(item);
  if (!PyBytes_Check(item)) return Result(tl::unexpect, Failure::type(cannot_convert(item, "PyBytes")));
  char* data = nullptr;
  Py_ssize_t len = 0;
  PyBytes_AsStringAndSize(item, &data, &len);
  // As a bytes input: the item is immutable and kept alive by the block, a view, not a copy.
  // A short one is copied (a view would cost more than its bytes).
  if (len < kIteratorViewMinimum) {
    return std::optional<pipeline::Block>(pipeline::Block(std::string(data, static_cast<size_t>(len))));
  }
  return std::optional<pipeline::Block>(pipeline::Block(std::string_view(data, static_cast<size_t>(len)),
                                                        std::make_shared<SharedRef>(std::move(owned))));
}

std::optional<std::uint64_t> InputSource::size_hint() const {
  if (kind_ == Kind::File) return file_size_;
  return std::nullopt;
}

tl::expected<std::optional<pipeline::Block>, pipeline::InputError> InputSource::next_block() {
  auto r = next_chunk();
  if (r) return std::move(*r);
  Gil gil;
  return python_code([&]() -> tl::expected<std::optional<pipeline::Block>, pipeline::InputError> {
    runtime::PythonCallout callout;  // str() of the exception is the caller's code
    const Failure& f = r.error();
    if (f.kind == Failure::Kind::Captured && f.exception && f.exception->get() != nullptr) {
      if (PyErr_GivenExceptionMatches(f.exception->get(), PyExc_Exception)) {
        cause_ = f.exception;
      } else {
        interrupt_ = f;
      }
    }
    auto [name, text] = failure_parts(f);
    return tl::unexpected(pipeline::InputError(std::move(name), std::move(text)));
  });
}

}  // namespace vz::py
