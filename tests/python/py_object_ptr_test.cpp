#include "python/py_object_ptr.h"

#include "support/python_runtime.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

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

// Each copy holds a reference of its own, so the object lives exactly as long as its last copy.
TEST(PyObjectPtr, CopiesShareTheObjectAndTheLastCopyDropsIt) {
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
        EXPECT_EQ(watched.handleReferences(), 3);
        first.reset();
        EXPECT_EQ(watched.handleReferences(), 2) << "dropped while copies remain";
        second.reset();
        EXPECT_EQ(watched.handleReferences(), 1);
    }
    EXPECT_EQ(watched.handleReferences(), 0);
}

TEST(PyObjectPtr, MovesHandTheReferenceOver) {
    GilHold gil;
    Watched watched;
    PyObjectPtr source(Py_NewRef(watched.object));
    PyObjectPtr moved(std::move(source));
    EXPECT_FALSE(source);  // NOLINT(bugprone-use-after-move): a moved-from handle is empty
    EXPECT_EQ(moved.get(), watched.object);
    EXPECT_EQ(watched.handleReferences(), 1);
    PyObjectPtr assigned;
    assigned = std::move(moved);
    EXPECT_EQ(watched.handleReferences(), 1);
    PyObjectPtr& alias = assigned;
    assigned = std::move(alias);
    EXPECT_EQ(watched.handleReferences(), 1) << "a move onto itself keeps the reference";
    assigned = PyObjectPtr();
    EXPECT_EQ(watched.handleReferences(), 0);
}

// Assigning over a handle drops its old object; assigning a handle to itself changes nothing.
TEST(PyObjectPtr, AssignmentDropsTheOldObjectOnly) {
    GilHold gil;
    Watched oldObject;
    Watched newObject;
    PyObjectPtr handle(Py_NewRef(oldObject.object));
    const PyObjectPtr other(Py_NewRef(newObject.object));
    const PyObjectPtr& same = handle;
    handle = same;
    EXPECT_EQ(oldObject.handleReferences(), 1);
    handle = other;
    EXPECT_EQ(oldObject.handleReferences(), 0);
    EXPECT_EQ(newObject.handleReferences(), 2);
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
