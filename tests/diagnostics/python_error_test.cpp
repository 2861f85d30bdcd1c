/*
 * Raises Python exceptions of many shapes and compares the text formatPythonError makes of each,
 * then checks with reference counts that it keeps none of the objects involved. Each case leaves
 * an exception pending, and the call under test must both describe and clear it. The tests need a
 * running interpreter whose lock this thread holds.
 */
#include "diagnostics/python_error.h"

#include "python/py_object_ptr.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quoril {
namespace {

// Runs code that raises, leaving its exception pending. "<test>" names no readable file, so the
// traceback lines carry no source text.
void raiseFrom(const char* code, PyObject* globals = nullptr) {
    // Holds a new dictionary only when the caller passed none, and keeps it alive until the
    // function returns. A caller's own dictionary is only borrowed.
    const PyObjectPtr ownGlobals(globals == nullptr ? PyDict_New() : nullptr);
    if (globals == nullptr) globals = ownGlobals.get();
    // Lets the code find names such as ValueError and RuntimeError.
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    const PyObjectPtr compiled(Py_CompileString(code, "<test>", Py_file_input));
    ASSERT_TRUE(compiled) << "the test code does not compile";
    const PyObjectPtr result(PyEval_EvalCode(compiled.get(), globals, globals));
    // A null result is how the interpreter reports a raised exception, which stays pending for the
    // caller.
    ASSERT_FALSE(result) << "the test code did not raise";
}

std::string line(int number, const char* function = "<module>") {
    return "  File \"<test>\", line " + std::to_string(number) + ", in " + function + "\n";
}

struct TextCase {
    const char* name;
    std::function<void()> raise;
    std::string expected;
};

TEST(FormatPythonError, MakesEveryShapeAndLeavesNothingPending) {
    const std::vector<TextCase> cases = {
        {"nothing pending", [] {}, ""},
        {"class and message", [] { raiseFrom("raise ValueError('bad value')"); },
         "ValueError: bad value\r\n" + line(1)},
        {"empty message", [] { raiseFrom("raise ValueError()"); }, "ValueError: \r\n" + line(1)},
        {"lines as format_tb joins them",
         [] { raiseFrom("def f():\n    raise KeyError('k')\nf()\n"); },
         "KeyError: 'k'\r\n" + line(3) + line(2, "f")},
        {"__str__ that raises",
         [] {
             // The text is lost but the class name stays, with no space after the colon; an empty
             // message, by contrast, keeps the space. The raise is on the fourth line of the code.
             raiseFrom(
                 "class Bad(Exception):\n"
                 "    def __str__(self):\n"
                 "        raise RuntimeError('no text')\n"
                 "raise Bad()\n");
         },
         "Bad:\r\n" + line(4)},
        {"class that cannot be read",
         [] {
             // Here the class name is lost, so the message stands alone without a colon.
             raiseFrom(
                 "class Odd(Exception):\n"
                 "    @property\n"
                 "    def __class__(self):\n"
                 "        raise RuntimeError('no class')\n"
                 "raise Odd('message')\n");
         },
         "message\r\n" + line(5)},
        {"lone surrogate", [] { raiseFrom("raise ValueError('x\\udcffy')"); },
         "ValueError: x\\udcffy\r\n" + line(1)},
        {"non-ASCII message", [] { raiseFrom("raise ValueError('caf\\u00e9')"); },
         "ValueError: caf\xc3\xa9\r\n" + line(1)},
        {"no traceback", [] { PyErr_SetString(PyExc_RuntimeError, "set from C"); },
         "RuntimeError: set from C"},
        {"value still to be normalised",
         [] {
             // The value set here is a plain string, not a KeyError instance. KeyError shows its
             // argument as a repr, hence the quotes in the expected text.
             const PyObjectPtr key(PyUnicode_FromString("s"));
             PyErr_SetObject(PyExc_KeyError, key.get());
         },
         "KeyError: 's'"},
        {"no value", [] { PyErr_SetNone(PyExc_ValueError); }, ""},
        {"no value, with traceback",
         [] {
             raiseFrom("raise ValueError('dropped')");
             PyObject* type = nullptr;
             PyObject* value = nullptr;
             PyObject* traceback = nullptr;
             // Fetch hands over three owned references and clears the pending error. The value's
             // reference is released here, as Restore is given null in its place.
             PyErr_Fetch(&type, &value, &traceback);
             Py_XDECREF(value);
             PyErr_Restore(type, nullptr, traceback);  // takes over type and traceback
         },
         line(1)},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.raise();
        EXPECT_EQ(formatPythonError(), c.expected);
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        // Keeps an exception left behind by a failing case from spoiling the next one.
        PyErr_Clear();
    }
}

TEST(FormatPythonError, DropsEveryReferenceItTook) {
    raiseFrom("raise ValueError('first')");  // makes the kept values
    formatPythonError();

    const PyObjectPtr message(PyUnicode_FromString("counted"));
    // The exception holds the message in its arguments, so message and value are watched
    // separately: a leaked string would not show in the count of the exception.
    const PyObjectPtr value(PyObject_CallOneArg(PyExc_ValueError, message.get()));
    const PyObjectPtr globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "err", value.get());
    // A borrowed reference, so it is not put in a PyObjectPtr.
    PyObject* const module = PyDict_GetItemString(PyImport_GetModuleDict(), "traceback");
    ASSERT_NE(module, nullptr);
    const std::vector<PyObject*> watched = {message.get(), value.get(), PyExc_ValueError, module};
    std::vector<Py_ssize_t> before;
    for (PyObject* object : watched) before.push_back(Py_REFCNT(object));

    const std::vector<std::function<void()>> raises = {
        [&] { PyErr_SetObject(PyExc_ValueError, value.get()); },
        [&] { raiseFrom("raise err", globals.get()); },
    };
    for (const auto& raise : raises) {
        raise();
        // "ValueError: counted" is 10 + 2 + 7 = 19 characters. Only that much is compared because
        // the second way of raising adds traceback lines.
        EXPECT_EQ(formatPythonError().substr(0, 19), "ValueError: counted");
        for (size_t i = 0; i < watched.size(); ++i) {
            // The exception is no longer pending here, so each count must be back at its starting
            // value; a higher one is a leak, a lower one a reference released twice.
            EXPECT_EQ(Py_REFCNT(watched[i]), before[i]) << "object " << i;
        }
    }
}

}  // namespace
}  // namespace quoril
