// Module lookups: what PyImport_GetModule gives, with its references and its exceptions.
#include "gateway/imported_module.h"

#include "python_helpers.h"
#include "support/python_runtime.h"

#include <gtest/gtest.h>

namespace quoril::test {
namespace {

struct LookupCase {
    const char* name;
    const char* entry;     // run with sys and types imported: sets sys.modules['imported_test']
    const char* expected;  // the type name of what the lookup gives, "" for nothing
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

class ImportedModule : public ::testing::TestWithParam<LookupCase> {
  protected:
    GilHold gil;
    PyObjectPtr ns = newNamespace();
};

const LookupCase kLookupCases[] = {
    {"Absent", "sys.modules.pop('imported_test', None)", ""},
    {"None", "sys.modules['imported_test'] = None", "NoneType"},
    {"PlainModule", "sys.modules['imported_test'] = types.ModuleType('imported_test')", "module"},
    {"NotAModule", "sys.modules['imported_test'] = 42", "int"},
    // A __spec__ whose attributes raise is taken as an import that is over, as the import system
    // takes it: the module comes back and no exception is left behind.
    {"ImportRecordRaises",
     "class Record:\n"
     "    def __getattr__(self, name):\n"
     "        raise LookupError(name)\n"
     "m = types.ModuleType('imported_test')\n"
     "m.__spec__ = Record()\n"
     "sys.modules['imported_test'] = m",
     "module"},
    // Still being imported (by nobody, here): the lookup takes the import system's own way,
    // which waits for that import and then gives the module.
    {"StillBeingImported",
     "import importlib.machinery\n"
     "m = types.ModuleType('imported_test')\n"
     "m.__spec__ = importlib.machinery.ModuleSpec('imported_test', None)\n"
     "m.__spec__._initializing = True\n"
     "sys.modules['imported_test'] = m",
     "module"},
};

TEST_P(ImportedModule, GivesWhatTheTableHoldsAsANewReference) {
    const LookupCase& c = GetParam();
    ASSERT_EQ(runPython(std::string("import sys, types\n") + c.entry, ns.get()), "");
    const PyObjectPtr name(PyUnicode_FromString("imported_test"));
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* held = PyDict_GetItem(modules, name.get());  // borrowed
    const Py_ssize_t before = held != nullptr ? Py_REFCNT(held) : 0;
    {
        const PyObjectPtr found(importedModule(name.get()));
        EXPECT_EQ(takeException(), "");
        if (*c.expected == '\0') {
            EXPECT_FALSE(found);
        } else {
            ASSERT_TRUE(found);
            EXPECT_EQ(found.get(), held);
            EXPECT_EQ(Py_REFCNT(held), before + 1);
            EXPECT_STREQ(Py_TYPE(found.get())->tp_name, c.expected);
        }
    }
    if (held != nullptr) {
        EXPECT_EQ(Py_REFCNT(held), before);
    }
    runPython("sys.modules.pop('imported_test', None)", ns.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, ImportedModule, ::testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quoril::test
