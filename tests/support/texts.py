"""Every fixed text of the module, mirrored once from
src/velsora/_core/runtime/texts.hpp under the same names (in capitals), and
held to it by tests/test_texts.py, which parses the header. A text that the
module fills in (a C format) is mirrored as a Python format, each of its
directives a `{}`. The tests and the references read their texts here, so
that a changed text is changed in two places: the header, and this mirror.
"""

MODULE_NAME = "velsora._core.runtime.portal"
INIT_ENTRY = "init velsora._core.runtime.portal"

# ── messages ──
CLOSED_MESSAGE = "Client đã đóng."
FORKED_MESSAGE = (
    "Client này được tạo TRƯỚC khi tiến trình fork. Mỗi tiến trình con phải tự tạo "
    "client của nó — ví dụ trong `initializer` của Pool, hoặc ở đầu mỗi worker."
)
INTERPRETER_CHANGED = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)
RUNTIME_RESTARTED = (
    "Module 'portal' cannot be loaded again once the interpreter that loaded it has been finalized. "
    "Start a new process instead."
)
REINITIALISED = "Module 'portal' has already been imported. Re-initialisation is not supported."
VERSION_MISMATCH = "compile time Python version {}.{} of module '{}' {} runtime version {}.{}"
DOES_NOT_MATCH = "does not match"
NAME_NOT_DEFINED = "name '{}' is not defined"
CANNOT_IMPORT = "cannot import name {}"
BAD_RAISE = "raise: exception class must be a subclass of BaseException"
BAD_EXCEPTION_INSTANCE = "calling {} should have returned an instance of BaseException, not {}"

# Argument binding.
WRONG_COUNT = "{}() takes {} {} positional argument{} ({} given)"
UNEXPECTED_KEYWORD = "{}() got an unexpected keyword argument '{}'"
MULTIPLE_VALUES = "{}() got multiple values for keyword argument '{}'"

# ── docstrings ──
MODULE_DOC = """\
Cau noi dong bo -> async: mot event loop chay tren luong rieng.

════════ VI SAO KHONG PHAI `asyncio.run()` MOI LOI GOI ════════

Hai ly do, ca hai deu chi mang:

1. `asyncio.run()` dong loop cua no khi xong viec, ma `httpx.AsyncClient`
   gan chat voi loop do, nen connection pool bi huy sau moi lan goi: mot
   lan goi cho 50 ma ton 50 lan bat tay TCP + TLS thay vi mot.
2. Trong Jupyter (hay bat cu dau da co mot event loop dang chay),
   `asyncio.run()` nem `RuntimeError: asyncio.run() cannot be called from
   a running event loop`. Cach chua thuong gap, `nest_asyncio`, va vao
   runtime cua asyncio va keo theo nhung van de rieng cua no.

════════ VI SAO LUONG RIENG THI AN TOAN TRONG NOTEBOOK ════════

Loop cua notebook chay tren luong chinh, con loop cua module nay chay tren
mot luong rieng. Hai loop khong bao gio cham vao nhau, nen khong can
`nest_asyncio` va cung khong gap `RuntimeError`.

════════ BA CAI BAY VE VONG DOI ════════

Ca ba deu la loi da gap that khi dung cac thu vien kieu nay:

- **atexit**: mot luong non-daemon dang chay giu trinh thong dich lai,
  khong cho thoat, va terminal treo sau khi script da chay xong.
- **fork**: `multiprocessing` va `joblib` mac dinh fork tren Linux; tien
  trinh con thua huong doi tuong portal nhung khong thua huong luong cua
  no, va goi vao no se treo vinh vien.
- **KeyboardInterrupt**: Ctrl-C trong luc cho `.result()` phai huy
  coroutine, neu khong request van tiep tuc chay ngam sau khi nguoi dung
  da bo cuoc.
"""
CLOSED_ERROR_DOC = "Goi vao mot portal da dong."
PORTAL_DOC = "So huu mot event loop chay tren luong nen."
INVALIDATE_DOC = """Sau fork, luong khong duoc sao chep sang tien trinh con.

        Doi tuong portal thi CO duoc sao chep, nen no trong nhu con dung — va
        goi vao no se treo vinh vien, khong co thong bao nao. Danh dau da dong
        de lan goi ke tiep bao loi ro rang thay vi treo.
        """
CALL_DOC = """Chay mot coroutine tren loop cua portal va cho ket qua.

        Ngoai le tu ben trong duoc nem lai o day, giu nguyen traceback.
        """

# ── annotations ──
FUNC_ANNOTATION = "Callable[..., Coroutine[Any, Any, T]]"
