// A request served on the test's thread: the host double, its context and the lock.
#pragma once

#include "context/http_context.h"
#include "context/http_request.h"
#include "context/http_response.h"
#include "python_helpers.h"
#include "support/host_double.h"
#include "support/python_runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quoril::test {

class RequestTest : public ::testing::Test {
  protected:
    RequestTest() { clearEvents(); }

    // The context for the host as scripted so far; it becomes the thread's current request.
    HttpContext& startRequest() {
        context = std::make_unique<HttpContext>(host.ecb());
        return *context;
    }
    HttpResponse& response() { return *context->response; }

    // The stored headers as (name, value) pairs, in the order they would be sent.
    std::vector<std::pair<std::string, std::string>> storedHeaders() {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& entry : *response().headers) {
            pairs.emplace_back(entry.first, *entry.second);
        }
        return pairs;
    }

    // Binds a Python name in ns to a new reference.
    void bind(const char* name, PyObject* newReference) {
        PyObjectPtr value(newReference);
        ASSERT_TRUE(value) << takeException();
        PyDict_SetItemString(ns.get(), name, value.get());
    }

    // Declared first so that it is released last, after every Python object below.
    GilHold gil;
    HostDouble host;
    std::unique_ptr<HttpContext> context;
    PyObjectPtr ns = newNamespace();
};

using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace quoril::test
