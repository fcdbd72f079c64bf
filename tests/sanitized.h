// Whether this build runs under AddressSanitizer, whose shadow memory cannot live under a
// low address-space limit.
#ifndef TESTS_SANITIZED_H
#define TESTS_SANITIZED_H

#if defined(__SANITIZE_ADDRESS__)
#define ENCODE_TESTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ENCODE_TESTS_SANITIZED 1
#endif
#endif
#ifndef ENCODE_TESTS_SANITIZED
#define ENCODE_TESTS_SANITIZED 0
#endif

#endif
