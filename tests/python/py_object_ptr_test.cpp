#include "python/py_object_ptr.h"

#include "support/python_runtime.h"

#include <gtest/gtest.h>

#include <optional>

namespace quoril {
namespace {

using test::GilHold;

// An object the test keeps a reference of its own to, so that its count can still be read
// after the handles under test have let go.
struct Watched {
    PyObject* object = PyList_New(0);
    ~Watched() { Py_DECREF(object); }
    Py_ssize_t handleReferences() const { return Py_REFCNT(object) - 1; }
};

TEST(PyObjectPtr, CopiesShareOneReferenceAndTheLastCopyDropsIt) {
    GilHold gil;
    Watched watched;
    std::optional<PyObjectPtr> first(std::in_place, Py_NewRef(watched.object));
    EXPECT_EQ(watched.handleReferences(), 1);
    {
        PyObjectPtr second = *first;
        PyObjectPtr third;
        third = second;
        EXPECT_EQ(second.get(), watched.object);
        EXPECT_EQ(third.get(), watched.object);
        EXPECT_EQ(watched.handleReferences(), 1);
        first.reset();
        EXPECT_EQ(watched.handleReferences(), 1) << "dropped while copies remain";
        second.reset();
        EXPECT_EQ(watched.handleReferences(), 1);
    }
    EXPECT_EQ(watched.handleReferences(), 0);
}

TEST(PyObjectPtr, NullHandleIsHarmless) {
    GilHold gil;
    PyObjectPtr empty;
    PyObjectPtr fromNull(nullptr);
    PyObjectPtr copy = fromNull;
    EXPECT_FALSE(empty);
    EXPECT_FALSE(copy);
    EXPECT_EQ(copy.get(), nullptr);
    EXPECT_EQ(copy.newReference(), nullptr);
    EXPECT_FALSE(PyObjectPtr::borrowed(nullptr));
    copy.reset();
    fromNull.reset();
}

TEST(PyObjectPtr, BorrowedAndNewReferenceEachAddOne) {
    GilHold gil;
    Watched watched;
    {
        PyObjectPtr borrowed = PyObjectPtr::borrowed(watched.object);
        EXPECT_EQ(watched.handleReferences(), 1);
        PyObject* handedOut = borrowed.newReference();
        EXPECT_EQ(handedOut, watched.object);
        EXPECT_EQ(watched.handleReferences(), 2);
        Py_DECREF(handedOut);
    }
    EXPECT_EQ(watched.handleReferences(), 0);
}

}  // namespace
}  // namespace quoril
