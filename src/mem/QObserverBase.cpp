/*
 * Gives connect, disconnect and the pre and post allocation hooks empty bodies, so an event that
 * reaches one of them has no effect.
 */
#include "ku/mem/QObserverBase.hpp"

#include "ku/mem/QObserverAdmin.hpp"

namespace ku {
namespace mem {

void QObserverBase::connect() {}
void QObserverBase::disconnect() {}
void QObserverBase::malloc_pre(kvoEventArgs const&) {}
void QObserverBase::malloc_post(kvoEventArgs const&) {}
void QObserverBase::calloc_pre(kvoEventArgs const&) {}
void QObserverBase::calloc_post(kvoEventArgs const&) {}
void QObserverBase::realloc_pre(kvoEventArgs const&) {}
void QObserverBase::realloc_post(kvoEventArgs const&) {}
void QObserverBase::free_pre(kvoEventArgs const&) {}
void QObserverBase::free_post(kvoEventArgs const&) {}
// Defaulted out of line, so the destructor is defined in this one translation unit; it adds no
// call to disconnect.
QObserverBase::~QObserverBase() = default;

}  // namespace mem
}  // namespace ku
