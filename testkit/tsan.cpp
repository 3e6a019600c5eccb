// cpp-httplib ships built without ThreadSanitizer: the synchronisation inside it, and the
// lazily filled locale caches its route matching touches, are invisible to the sanitizer, so
// what it reports from inside that library is noise. Races in our own code still show.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif
