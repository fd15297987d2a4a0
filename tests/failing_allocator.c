/* One allocation failing, counted on the thread that asked for it alone.

   _testcapi.set_nomemory counts the allocations of every thread, so where a
   Portal's loop thread allocates beside its caller, the n-th allocation is
   one thread's or the other's as their timing falls, and a sweep's verdict
   changes from run to run. The module runs its code on the calling thread
   only; counting that thread alone makes each position the step's own
   allocation, and leaves the loop thread (anyio's and asyncio's) whole.

   Built by tests/allocation_sweep.py for the sweeps alone; never shipped. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <unistd.h>

static PyMemAllocatorEx wrapped[3];
static int installed;

/* This thread's count: allocations are numbered from 0 once it arms. */
static _Thread_local int armed, failed;
static _Thread_local Py_ssize_t counted, target;
/* Says on stderr which instruction of which Python frame the failure came in,
   before anything that follows can crash: "failing_allocator: failed at
   FILE:LINE, opcode N". It reads the running frame as it is: making its
   frame object, or the code's bytes, would allocate, and would change what a
   fault does next. */
static void note_where(void) {
    PyThreadState *thread = PyThreadState_GetUnchecked();
    struct _PyInterpreterFrame *frame = thread != NULL ? thread->current_frame : NULL;
    PyObject *code = frame != NULL ? PyUnstable_InterpreterFrame_GetCode(frame) : NULL;
    if (code == NULL || !PyCode_Check(code)) {
        Py_XDECREF(code);
        return;
    }
    PyCodeObject *running = (PyCodeObject *)code;
    int offset = PyUnstable_InterpreterFrame_GetLasti(frame);
    /* Two bytes a code unit. The instruction as it runs; one that makes an object has no
       specialised form, so its opcode is the one that dis names. */
    int opcode = offset >= 0 && offset < 2 * Py_SIZE(running)
                     ? (unsigned char)running->co_code_adaptive[offset]
                     : -1;
    /* An ASCII file name is read in place, allocating nothing. */
    const char *file = PyUnicode_IS_ASCII(running->co_filename) ? (const char *)PyUnicode_DATA(running->co_filename)
                                                                  : "(a file name not in ASCII)";
    char line[4096];
    int length = snprintf(line, sizeof line, "failing_allocator: failed at %s:%d, opcode %d\n", file,
                          PyUnstable_InterpreterFrame_GetLine(frame), opcode);
    if (length > 0) {
        (void)!write(2, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    }
    Py_DECREF(code);
}

static int fails_now(void) {
    if (!armed) {
        return 0;
    }
    if (counted++ != target) {
        return 0;
    }
    failed = 1;
    note_where();
    return 1;
}

static void *hook_malloc(void *ctx, size_t size) {
    PyMemAllocatorEx *next = ctx;
    return fails_now() ? NULL : next->malloc(next->ctx, size);
}

static void *hook_calloc(void *ctx, size_t count, size_t size) {
    PyMemAllocatorEx *next = ctx;
    return fails_now() ? NULL : next->calloc(next->ctx, count, size);
}

static void *hook_realloc(void *ctx, void *p, size_t size) {
    PyMemAllocatorEx *next = ctx;
    return fails_now() ? NULL : next->realloc(next->ctx, p, size);
}

static void hook_free(void *ctx, void *p) {
    PyMemAllocatorEx *next = ctx;
    next->free(next->ctx, p);
}

static void install(void) {
    static const PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
    for (int i = 0; i < 3; i++) {
        PyMem_GetAllocator(domains[i], &wrapped[i]);
        PyMemAllocatorEx hook = {&wrapped[i], hook_malloc, hook_calloc, hook_realloc, hook_free};
        PyMem_SetAllocator(domains[i], &hook);
    }
    installed = 1;
}

static PyObject *fail(PyObject *self, PyObject *arg) {
    Py_ssize_t position = PyLong_AsSsize_t(arg);
    if (position < 0) {
        return PyErr_Occurred() ? NULL : PyErr_Format(PyExc_ValueError, "position must be >= 0");
    }
    if (!installed) {
        install();
    }
    counted = 0;
    target = position;
    failed = 0;
    /* Last: the return value is the interpreter's None, which allocates nothing. */
    armed = 1;
    Py_RETURN_NONE;
}

/* Disarms this thread; whether its failure came, and how many allocations it counted. */
static PyObject *stop(PyObject *self, PyObject *unused) {
    armed = 0;
    return Py_BuildValue("(On)", failed ? Py_True : Py_False, counted);
}

static PyMethodDef methods[] = {
    {"fail", fail, METH_O, "fail(n): the n-th allocation (from 0) of this thread from now fails, and no other."},
    {"stop", stop, METH_NOARGS, "stop() -> (failed, counted): this thread counts no more."},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "failing_allocator", NULL, 0, methods, slots,
};

PyMODINIT_FUNC PyInit_failing_allocator(void) {
    return PyModuleDef_Init(&definition);
}
