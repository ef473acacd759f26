// The least a program can do to run a Java main method: load the library,
// create the machine, find the class and its main, call it, destroy the
// machine. The launcher is measured against it.
//   jvm_harness LIBJVM CLASSPATH CLASS
#include <dlfcn.h>
#include <jni.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: jvm_harness LIBJVM CLASSPATH CLASS\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW);
  if (library == nullptr) return 1;
  using Create = jint (*)(JavaVM**, void**, void*);
  auto create = reinterpret_cast<Create>(dlsym(library, "JNI_CreateJavaVM"));
  if (create == nullptr) return 1;
  std::string classPath = std::string("-Djava.class.path=") + argv[2];
  JavaVMOption option{classPath.data(), nullptr};
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_2;
  args.nOptions = 1;
  args.options = &option;
  args.ignoreUnrecognized = JNI_TRUE;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (create(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) return 1;
  jclass mainClass = env->FindClass(argv[3]);
  if (mainClass == nullptr) return 1;
  jmethodID mainMethod = env->GetStaticMethodID(mainClass, "main", "([Ljava/lang/String;)V");
  jobjectArray noArgs = env->NewObjectArray(0, env->FindClass("java/lang/String"), nullptr);
  if (mainMethod == nullptr || noArgs == nullptr) return 1;
  env->CallStaticVoidMethod(mainClass, mainMethod, noArgs);
  const bool threw = env->ExceptionCheck();
  vm->DestroyJavaVM();
  return threw ? 1 : 0;
}
