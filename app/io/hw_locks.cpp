/*
 * Implements each IN/OUT pair as a wait and a post on one semaphore, reached through an accessor
 * that creates it on first use. The locks are not recursive: a thread that calls IN twice blocks
 * itself. Each IN needs exactly one OUT, as an extra post would let two threads in.
 */
#include "io/hw_locks.h"

#include <semaphore.h>

#include <cerrno>

namespace {

// A POSIX semaphore with initial value 1. Function-local statics give the
// lazy first-use set-up without a race between two first callers.
struct NamedLock {
  // The 0 keeps the semaphore private to this process.
  NamedLock() { sem_init(&sem, 0, 1); }
  sem_t sem;
};

NamedLock& _XApp_UART_Mutex() {
  static NamedLock lock;
  return lock;
}
NamedLock& _XApp_HwRegAccess_Mutex() {
  static NamedLock lock;
  return lock;
}
NamedLock& _XApp_I2C_Mutex() {
  static NamedLock lock;
  return lock;
}
NamedLock& _XApp_Alsa_Mutex() {
  static NamedLock lock;
  return lock;
}

// A signal can interrupt sem_wait; without the repeat the caller would go on without holding the
// lock.
void take(NamedLock& lock) {
  while (sem_wait(&lock.sem) != 0 && errno == EINTR) {
  }
}

void give(NamedLock& lock) { sem_post(&lock.sem); }

}  // namespace

void _UART_Mutex_IN(void) { take(_XApp_UART_Mutex()); }
void _UART_Mutex_OUT(void) { give(_XApp_UART_Mutex()); }
void _HwRegAccess_Mutex_IN(void) { take(_XApp_HwRegAccess_Mutex()); }
void _HwRegAccess_Mutex_OUT(void) { give(_XApp_HwRegAccess_Mutex()); }
void _I2C_Mutex_IN(void) { take(_XApp_I2C_Mutex()); }
void _I2C_Mutex_OUT(void) { give(_XApp_I2C_Mutex()); }
void _Alsa_Mutex_IN(void) { take(_XApp_Alsa_Mutex()); }
void _Alsa_Mutex_OUT(void) { give(_XApp_Alsa_Mutex()); }
