/* The machine-dependent part of the JNI header for 64-bit Windows, written
   from the published JNI type definitions: jint is 32 bits, jlong 64 bits,
   jbyte signed 8 bits; exported functions use the standard calling
   convention and are exported from, or imported into, a DLL. */
#ifndef ZEN_JNI_MD_H
#define ZEN_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
