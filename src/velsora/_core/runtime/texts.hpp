// Every fixed text of the module: names, messages, docstrings, annotations.
// Spelled exactly as users and tools see them; nothing else defines a text.
#pragma once

namespace velsora::text {

// Several steps must agree on this spelling: create_module marks the interpreter's state
// dictionary with it, fill_module enters the module in the table of loaded modules under it, and
// leave_the_table_as_found looks there again to undo that. It is also the `__module__` of both
// classes.
inline constexpr const char* module_name = "velsora._core.runtime.portal";
// Spells module_name out again instead of being built from it, so a rename has to change both.
inline constexpr const char* init_entry = "init velsora._core.runtime.portal";

// ── messages ──
inline constexpr const char* closed_message = "Client đã đóng.";
// The two pieces are joined with nothing between them; the space that ends the first keeps its
// last word apart from "client".
inline constexpr const char* forked_message =
    "Client này được tạo TRƯỚC khi tiến trình fork. Mỗi tiến trình con phải tự tạo "
    "client của nó — ví dụ trong `initializer` của Pool, hoặc ở đầu mỗi worker.";
// Raised when the current interpreter's ID differs from the recorded one, for example 0 recorded
// and 1 importing. A failed exec step does not reset that record.
inline constexpr const char* interpreter_changed =
    "Interpreter change detected - this module can only be loaded into one "
    "interpreter per process.";
// Covers the case the ID alone cannot tell: 0 is recorded and the current ID is 0 again, but the
// state dictionary lacks the mark.
inline constexpr const char* runtime_restarted =
    "Module 'portal' cannot be loaded again once the interpreter that loaded it has "
    "been finalized. Start a new process instead.";
// Raised only for a second module object. Running the exec step again on the recorded module
// returns 0, and a failed step clears the record first.
inline constexpr const char* reinitialised =
    "Module 'portal' has already been imported. Re-initialisation is not supported.";
// Formatted into a 200-byte buffer, which is why the name is cut at 100 characters: with 3.13 on
// both sides the longest result is 181 characters.
inline constexpr const char* version_mismatch =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
inline constexpr const char* does_not_match = "does not match";
// %U takes a Python string object, not a C string, so this works with PyErr_Format but not with
// snprintf.
inline constexpr const char* name_not_defined = "name '%U' is not defined";
// %S prints str() of the name object, so the name appears without quotes.
inline constexpr const char* cannot_import = "cannot import name %S";
inline constexpr const char* bad_raise =
    "raise: exception class must be a subclass of BaseException";
inline constexpr const char* bad_exception_instance =
    "calling %R should have returned an instance of BaseException, not %R";

// Argument binding.
inline constexpr const char* wrong_count =
    "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
// The function name is a C string and the keyword a Python string object; swapping the two
// arguments would misread both pointers.
inline constexpr const char* unexpected_keyword = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char* multiple_values = "%s() got multiple values for keyword argument '%U'";

// ── docstrings ──
inline constexpr const char* module_doc =
    "Cau noi dong bo -> async: mot event loop chay tren luong rieng.\n"
    "\n"
    "════════ VI SAO KHONG PHAI `asyncio.run()` MOI LOI GOI ════════\n"
    "\n"
    "Hai ly do, ca hai deu chi mang:\n"
    "\n"
    "1. `asyncio.run()` dong loop cua no khi xong viec, ma `httpx.AsyncClient`\n"
    "   gan chat voi loop do, nen connection pool bi huy sau moi lan goi: mot\n"
    "   lan goi cho 50 ma ton 50 lan bat tay TCP + TLS thay vi mot.\n"
    "2. Trong Jupyter (hay bat cu dau da co mot event loop dang chay),\n"
    "   `asyncio.run()` nem `RuntimeError: asyncio.run() cannot be called from\n"
    "   a running event loop`. Cach chua thuong gap, `nest_asyncio`, va vao\n"
    "   runtime cua asyncio va keo theo nhung van de rieng cua no.\n"
    "\n"
    "════════ VI SAO LUONG RIENG THI AN TOAN TRONG NOTEBOOK ════════\n"
    "\n"
    "Loop cua notebook chay tren luong chinh, con loop cua module nay chay tren\n"
    "mot luong rieng. Hai loop khong bao gio cham vao nhau, nen khong can\n"
    "`nest_asyncio` va cung khong gap `RuntimeError`.\n"
    "\n"
    "════════ BA CAI BAY VE VONG DOI ════════\n"
    "\n"
    "Ca ba deu la loi da gap that khi dung cac thu vien kieu nay:\n"
    "\n"
    "- **atexit**: mot luong non-daemon dang chay giu trinh thong dich lai,\n"
    "  khong cho thoat, va terminal treo sau khi script da chay xong.\n"
    "- **fork**: `multiprocessing` va `joblib` mac dinh fork tren Linux; tien\n"
    "  trinh con thua huong doi tuong portal nhung khong thua huong luong cua\n"
    "  no, va goi vao no se treo vinh vien.\n"
    "- **KeyboardInterrupt**: Ctrl-C trong luc cho `.result()` phai huy\n"
    "  coroutine, neu khong request van tiep tuc chay ngam sau khi nguoi dung\n"
    "  da bo cuoc.\n";

inline constexpr const char* closed_error_doc = "Goi vao mot portal da dong.";
inline constexpr const char* portal_doc = "So huu mot event loop chay tren luong nen.";

// The eight spaces on the later lines are part of the text, as in a docstring indented inside a
// class, and show in the raw `__doc__`.
inline constexpr const char* invalidate_doc =
    "Sau fork, luong khong duoc sao chep sang tien trinh con.\n"
    "\n"
    "        Doi tuong portal thi CO duoc sao chep, nen no trong nhu con dung — va\n"
    "        goi vao no se treo vinh vien, khong co thong bao nao. Danh dau da dong\n"
    "        de lan goi ke tiep bao loi ro rang thay vi treo.\n"
    "        ";

inline constexpr const char* call_doc =
    "Chay mot coroutine tren loop cua portal va cho ket qua.\n"
    "\n"
    "        Ngoai le tu ben trong duoc nem lai o day, giu nguyen traceback.\n"
    "        ";

// ── annotations ──
inline constexpr const char* func_annotation = "Callable[..., Coroutine[Any, Any, T]]";

}  // namespace velsora::text
