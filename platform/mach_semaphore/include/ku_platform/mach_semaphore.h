/* Mach semaphores on Linux.
 *
 * The library's allocation-free locks (the fatal-error report lock, safe_mutex,
 * the observer administrator's lock) are written against the Mach semaphore
 * calls. This layer offers those calls with the guarantees the callers rely on:
 *
 *   - waiters are served in arrival order (SYNC_POLICY_FIFO): a futex ticket
 *     scheme, not glibc sem_t, which lets a newcomer overtake a sleeper;
 *   - no call ever allocates: semaphores live in a fixed table in static
 *     storage and a semaphore_t is a name into it, copyable like a Mach port
 *     name; creating more than the table holds fails with
 *     KERN_RESOURCE_SHORTAGE;
 *   - semaphore_wait never returns spuriously: a signal that interrupts the
 *     wait does not end it;
 *   - any thread may signal, not only a waiter;
 *   - a forked child does not inherit the parent's semaphores: in the child
 *     every name created before the fork is dead and each call on it returns
 *     KERN_INVALID_ARGUMENT at once, so the child never blocks on a semaphore
 *     that a parent thread held at the fork;
 *   - semaphore_destroy wakes the threads still waiting, which return
 *     KERN_TERMINATED.
 *
 * All calls are async-signal-safe except that a wait may block.
 */
#ifndef KU_PLATFORM_MACH_SEMAPHORE_H
#define KU_PLATFORM_MACH_SEMAPHORE_H

#define KU_MACH_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
typedef unsigned int mach_port_t;
typedef mach_port_t task_t;
typedef mach_port_t semaphore_t;

#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4
#define KERN_RESOURCE_SHORTAGE 6
#define KERN_TERMINATED 37

#define SEMAPHORE_NULL ((semaphore_t)0)
#define SYNC_POLICY_FIFO 0

/* Number of semaphores that can exist at once in one process. */
#define KU_MACH_SEMAPHORE_MAX 1024

/* The calling task; the only task the semaphore calls accept. */
KU_MACH_API task_t mach_task_self(void);

/* Creates a semaphore with the given count (>= 0) and stores its name in
 * *semaphore. Only SYNC_POLICY_FIFO is offered. */
KU_MACH_API kern_return_t semaphore_create(task_t task, semaphore_t* semaphore, int policy,
                                           int value);
/* Destroys the semaphore; waiters still blocked return KERN_TERMINATED. */
KU_MACH_API kern_return_t semaphore_destroy(task_t task, semaphore_t semaphore);
/* Takes one unit, blocking in arrival order until one is available. */
KU_MACH_API kern_return_t semaphore_wait(semaphore_t semaphore);
/* Gives one unit back, waking the longest waiter if there is one. */
KU_MACH_API kern_return_t semaphore_signal(semaphore_t semaphore);

#ifdef __cplusplus
}
#endif

#endif
