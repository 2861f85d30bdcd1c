// Tells a test on which thread an object was freed: the test program's allocation functions
// report the one delete that the calling thread was told to expect.
#pragma once

#include <atomic>
#include <thread>

namespace quoril::test {

struct DeleteRecord {
    std::atomic<int> count{0};
    std::thread::id thread;          // written by the deleting thread before count
    const char* announce = nullptr;  // written to stderr when the delete happens, if set
};

// The calling thread's next delete of object is recorded in record (replacing what the thread
// expected before). Deletes of the object on other threads are not recorded.
void expectDeleteOnThisThread(const void* object, DeleteRecord* record);

}  // namespace quoril::test
