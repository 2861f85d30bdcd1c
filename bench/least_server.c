/* The least server: the Python work quoril must do for a script request, done through the C API
 * of the shared libpython3.11 that quoril's extension loads, behind as little HTTP as a server
 * can do. N processes accept on one port (SO_REUSEPORT), each with one thread in epoll. Per
 * request: test the script's access, read it, compile it, execute it into its module, call its
 * application with a copy of a prepared environ (bench/floor.py's) and a start_response, join the
 * body, send it. Less than quoril does (no server variables, no hash of the path, no parsing
 * beyond the path and the end of the head, one interpreter-lock hold): what it serves per second
 * bounds what a server embedding that library can serve with that work on the same CPUs.
 * "inline" runs the work on the epoll thread; "handoff" on a second thread, as quoril's pool must,
 * taking the interpreter lock on a fresh thread state per request, as quoril does.
 * Only for wrk and http.client: one whole GET request per read.
 *
 * "pinned" after the mode keeps each process to a CPU of its own among those it may use, in turn,
 * as quoril's --cpu-affinity does.
 *
 * Usage: least-server PORT PROCESSES BENCH ROOT [inline|handoff] [pinned]
 *   BENCH: the folder of floor.py; ROOT: the scripts, beside the lib/ they import from */
#define _GNU_SOURCE
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kMaxScripts = 8, kMaxSource = 1 << 16, kQueue = 1024 };

struct script {
    char url[64];       // "/hello.py"
    char module[32];    // its module's name
    char path[4096];    // where it is read from
    PyObject* globals;  // its module's dictionary, kept across requests
    PyObject* environ;  // the environ each request copies
};

static struct script scripts[kMaxScripts];
static int scriptCount, epollFd;
static PyObject* startResponse;

static PyObject* start_response(PyObject* self, PyObject* args) {
    (void)self;
    (void)args;
    Py_RETURN_NONE;
}

static PyMethodDef startResponseDef = {"start_response", start_response, METH_VARARGS, NULL};

static const struct script* find(const char* head, size_t size) {
    const char* url = memchr(head, ' ', size);
    if (!url) return NULL;
    ++url;
    size_t length = strcspn(url, " ?");
    for (int i = 0; i < scriptCount; ++i)
        if (strlen(scripts[i].url) == length && memcmp(scripts[i].url, url, length) == 0)
            return &scripts[i];
    return NULL;
}

// The request's Python work: its body, or NULL with a Python error set.
static PyObject* run(const struct script* s) {
    if (access(s->path, R_OK) != 0) return PyErr_SetFromErrno(PyExc_OSError);
    int fd = open(s->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PyErr_SetFromErrno(PyExc_OSError);
    static char source[kMaxSource + 1];
    ssize_t n = read(fd, source, kMaxSource);
    close(fd);
    if (n < 0) return PyErr_SetFromErrno(PyExc_OSError);
    if (n == kMaxSource) return PyErr_Format(PyExc_ValueError, "%s: too long", s->path);
    source[n] = '\0';
    // Its URL path as the code's file name, as quoril gives it.
    PyObject* code = Py_CompileString(source, s->url, Py_file_input);
    if (!code) return NULL;
    PyObject* done = PyEval_EvalCode(code, s->globals, s->globals);
    Py_DECREF(code);
    if (!done) return NULL;
    Py_DECREF(done);
    PyObject* application = PyDict_GetItemString(s->globals, "application");
    PyObject* environ = PyDict_Copy(s->environ);
    if (!application || !environ) {
        Py_XDECREF(environ);
        return application ? NULL : PyErr_Format(PyExc_NameError, "no application");
    }
    PyObject* result = PyObject_CallFunctionObjArgs(application, environ, startResponse, NULL);
    Py_DECREF(environ);
    if (!result) return NULL;
    PyObject* empty = PyBytes_FromStringAndSize(NULL, 0);
    PyObject* body = empty ? _PyBytes_Join(empty, result) : NULL;
    Py_XDECREF(empty);
    if (PyObject_HasAttrString(result, "close")) {
        PyObject* closed = PyObject_CallMethod(result, "close", NULL);
        if (!closed) Py_CLEAR(body);
        Py_XDECREF(closed);
    }
    Py_DECREF(result);
    return body;
}

static void answer(int fd, const char* head, size_t size, int takeLock) {
    static const char kMissing[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    static const char kFailed[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    const struct script* s = find(head, size);
    if (!s) {
        send(fd, kMissing, sizeof kMissing - 1, MSG_NOSIGNAL);
        return;
    }
    PyGILState_STATE lock = takeLock ? PyGILState_Ensure() : PyGILState_LOCKED;
    PyObject* body = run(s);
    if (!body) {
        PyErr_Print();
        send(fd, kFailed, sizeof kFailed - 1, MSG_NOSIGNAL);
    } else {
        char line[128];
        struct iovec pieces[2] = {
            {line, (size_t)snprintf(line, sizeof line,
                                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                    "Content-Length: %zd\r\n\r\n",
                                    PyBytes_GET_SIZE(body))},
            {PyBytes_AS_STRING(body), (size_t)PyBytes_GET_SIZE(body)}};
        struct msghdr message = {.msg_iov = pieces, .msg_iovlen = 2};
        sendmsg(fd, &message, MSG_NOSIGNAL);
        Py_DECREF(body);
    }
    if (takeLock) PyGILState_Release(lock);
}

// ---- the hand-over: one worker thread, fed through a mutex and a condition variable -----------

struct job {
    int fd;
    size_t size;
    char head[2048];
};

static struct job queue[kQueue];
static unsigned queueHead, queueTail;
static pthread_mutex_t queueMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queueReady = PTHREAD_COND_INITIALIZER;

static void rearm(int fd) {
    struct epoll_event event = {.events = EPOLLIN | EPOLLONESHOT, .data.fd = fd};
    epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
}

static void* worker(void* unused) {
    (void)unused;
    for (;;) {
        pthread_mutex_lock(&queueMutex);
        while (queueHead == queueTail) pthread_cond_wait(&queueReady, &queueMutex);
        struct job job = queue[queueHead++ % kQueue];
        pthread_mutex_unlock(&queueMutex);
        answer(job.fd, job.head, job.size, 1);
        rearm(job.fd);
    }
    return NULL;
}

static void handOver(int fd, const char* head, size_t size) {
    pthread_mutex_lock(&queueMutex);
    struct job* job = &queue[queueTail++ % kQueue];
    job->fd = fd;
    job->size = size < sizeof job->head ? size : sizeof job->head;
    memcpy(job->head, head, job->size);
    pthread_cond_signal(&queueReady);
    pthread_mutex_unlock(&queueMutex);
}

// ---- the interpreter's arenas -------------------------------------------------------------------
// As quoril does: a thread state's first frame-stack chunk is mapped and unmapped with it, so
// without a few freed blocks kept for reuse a hold of the lock on a fresh thread state costs a
// map, an unmap and the TLB shoot-down that comes with it.

enum { kKeptBlocks = 16 };
static void* kept[kKeptBlocks];
static size_t keptSize[kKeptBlocks];
static int keptCount;
static pthread_mutex_t keptMutex = PTHREAD_MUTEX_INITIALIZER;

static void* allocateArena(void* context, size_t size) {
    (void)context;
    pthread_mutex_lock(&keptMutex);
    for (int i = keptCount - 1; i >= 0; --i) {
        if (keptSize[i] != size) continue;
        void* block = kept[i];
        kept[i] = kept[--keptCount];
        keptSize[i] = keptSize[keptCount];
        pthread_mutex_unlock(&keptMutex);
        return block;
    }
    pthread_mutex_unlock(&keptMutex);
    void* block = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? NULL : block;
}

static void freeArena(void* context, void* block, size_t size) {
    (void)context;
    pthread_mutex_lock(&keptMutex);
    if (size <= 65536 && keptCount < kKeptBlocks) {
        kept[keptCount] = block;
        keptSize[keptCount++] = size;
        block = NULL;
    }
    pthread_mutex_unlock(&keptMutex);
    if (block) munmap(block, size);
}

// ---- setting up --------------------------------------------------------------------------------

static int prepare(const char* bench, const char* root) {
    PyObjectArenaAllocator arenas = {NULL, allocateArena, freeArena};
    PyObject_SetArenaAllocator(&arenas);
    Py_Initialize();
    startResponse = PyCFunction_New(&startResponseDef, NULL);
    PyObject* path = PySys_GetObject("path");
    char lib[4096];
    snprintf(lib, sizeof lib, "%s/../lib", root);
    PyObject* floor = NULL;
    PyObject* workloads = NULL;
    if (path && PyList_Insert(path, 0, PyUnicode_FromString(bench)) == 0 &&
        PyList_Insert(path, 0, PyUnicode_FromString(lib)) == 0 &&
        PyList_Insert(path, 0, PyUnicode_FromString(root)) == 0)
        floor = PyImport_ImportModule("floor");
    if (floor) workloads = PyObject_GetAttrString(floor, "WORKLOADS");
    if (!workloads) goto failed;
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(workloads, &at, &key, &value) && scriptCount < kMaxScripts) {
        const char *file, *method, *query;
        PyObject* body;
        if (!PyArg_ParseTuple(value, "ssOs", &file, &method, &body, &query)) goto failed;
        if (strcmp(method, "GET") != 0) continue;
        struct script* s = &scripts[scriptCount++];
        snprintf(s->url, sizeof s->url, "/%s", file);
        snprintf(s->path, sizeof s->path, "%s/%s", root, file);
        s->environ = PyObject_CallMethod(floor, "environ_for", "ssOs", file, method, body, query);
        snprintf(s->module, sizeof s->module, "least_%d", scriptCount);
        PyObject* module = PyImport_AddModule(s->module);  // borrowed, kept by sys.modules
        if (!s->environ || !module) goto failed;
        s->globals = PyModule_GetDict(module);
        PyDict_SetItemString(s->globals, "__file__", PyUnicode_FromString(s->path));
        PyObject* input = PyObject_CallMethod(PyImport_ImportModule("io"), "BytesIO", NULL);
        if (!input || PyDict_SetItemString(s->environ, "wsgi.input", input) != 0) goto failed;
    }
    return 0;
failed:
    PyErr_Print();
    return 1;
}

static int serve(int listener, const char* bench, const char* root, int handoff) {
    if (prepare(bench, root) != 0) return 1;
    if (handoff) {
        PyEval_SaveThread();
        pthread_t thread;
        pthread_create(&thread, NULL, worker, NULL);
    }
    epollFd = epoll_create1(0);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listener, &event);
    struct epoll_event ready[64];
    char buffer[16384];
    for (;;) {
        int n = epoll_wait(epollFd, ready, 64, -1);
        for (int i = 0; i < n; ++i) {
            int fd = ready[i].data.fd;
            if (fd == listener) {
                int client;
                while ((client = accept(listener, NULL, NULL)) >= 0) {
                    int one = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    struct epoll_event e = {.events = EPOLLIN | EPOLLONESHOT, .data.fd = client};
                    epoll_ctl(epollFd, EPOLL_CTL_ADD, client, &e);
                }
                continue;
            }
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                close(fd);
            } else if (!memmem(buffer, (size_t)got, "\r\n\r\n", 4)) {
                rearm(fd);
            } else if (handoff) {
                handOver(fd, buffer, (size_t)got);
            } else {
                answer(fd, buffer, (size_t)got, 0);
                rearm(fd);
            }
        }
    }
}

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7) {
        fprintf(stderr, "usage: least-server PORT PROCESSES BENCH ROOT [inline|handoff] [pinned]\n");
        return 2;
    }
    const int port = atoi(argv[1]), processes = atoi(argv[2]);
    const int handoff = argc >= 6 && strcmp(argv[5], "handoff") == 0;
    const int pinned = argc == 7 && strcmp(argv[6], "pinned") == 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cpus[CPU_SETSIZE], cpuCount = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus[cpuCount++] = cpu;
    for (int i = 0; i < processes; ++i) {
        if (fork() != 0) continue;
        if (pinned && cpuCount > 0) {
            // Before any thread starts: the handoff thread inherits it.
            cpu_set_t own;
            CPU_ZERO(&own);
            CPU_SET(cpus[i % cpuCount], &own);
            sched_setaffinity(0, sizeof own, &own);
        }
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
            listen(listener, 1024) != 0) {
            perror("least-server: bind");
            return 1;
        }
        // As quoril's worker processes: a woken thread does not preempt the one computing.
        const struct sched_param batch = {0};
        sched_setscheduler(0, SCHED_BATCH, &batch);
        return serve(listener, argv[3], argv[4], handoff);
    }
    // The children end with the process group's signal; this one with the last of them.
    signal(SIGTERM, SIG_IGN);
    while (wait(NULL) > 0) {
    }
    return 0;
}
