// Replaces the global allocation functions (all of them that share malloc's heap) so that one
// expected delete per thread can be recorded.
#include "deletion_trace.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace quoril::test {
namespace {

// A thread-local slot holds one address and the record to fill for it. The replaced delete
// operators pass through release, which compares the address with the slot before giving the block
// to free. A match empties the slot, so a later block that the heap places at the same address is
// not counted again. The slot must be set on the thread that will do the delete, because no other
// thread sees it.
struct Expected {
    const void* object;
    DeleteRecord* record;
};

thread_local Expected expected = {nullptr, nullptr};

void noteDelete(void* object) {
    if (object == nullptr || object != expected.object) return;
    DeleteRecord* record = expected.record;
    expected = {nullptr, nullptr};
    record->thread = std::this_thread::get_id();
    // Raised after the id is stored, so a reader that sees the new count also sees the thread.
    record->count.fetch_add(1);
    if (record->announce != nullptr) {
        const ssize_t ignored = write(2, record->announce, std::strlen(record->announce));
        (void)ignored;
    }
}

void* allocate(std::size_t size) {
    // malloc(0) may return null, which would pass for exhausted memory.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void release(void* object) {
    noteDelete(object);
    std::free(object);
}

}  // namespace

void expectDeleteOnThisThread(const void* object, DeleteRecord* record) {
    expected = {object, record};
}

}  // namespace quoril::test

using quoril::test::allocate;
using quoril::test::release;

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* object) noexcept { release(object); }
void operator delete[](void* object) noexcept { release(object); }
void operator delete(void* object, std::size_t) noexcept { release(object); }
void operator delete[](void* object, std::size_t) noexcept { release(object); }
void operator delete(void* object, const std::nothrow_t&) noexcept { release(object); }
void operator delete[](void* object, const std::nothrow_t&) noexcept { release(object); }
