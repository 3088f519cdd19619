// How each wrapper in these libraries finds the definition it passes its call on to: the next
// one after this library's, normally the C library's or SDL's. Include it after defining
// _GNU_SOURCE, which RTLD_NEXT needs.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

// Sets the function pointer fn to the next definition of the symbol name; aborts when there is
// none, as the call then has nowhere to go. Through memcpy: ISO C has no cast from an object
// pointer to a function pointer.
#define SET_NEXT_FUNCTION(fn, name)                                                                \
    do {                                                                                           \
        void* next_ = dlsym(RTLD_NEXT, name);                                                      \
        if (next_ == NULL) abort();                                                                \
        memcpy(&(fn), &next_, sizeof(fn));                                                         \
    } while (0)
