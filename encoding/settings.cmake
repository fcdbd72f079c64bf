# The build settings of encoding/settings.h, checked when the build is configured: each value
# given (ENCODE_EXPONENT, ENCODE_MODULUS, ENCODE_DEFAULT_KEY; empty keeps the header's
# default) must follow the rules of the header's static_asserts, which stay as the second
# guard. A value that breaks one stops the configure with one message naming the setting
# and the rule. Sets ENCODE_SETTINGS_SUFFIX, what a version built with these settings adds
# to the project's ("" for the defaults).
#
# The values must be plain decimal: the compiler reads what it is given as a C expression, so
# 16777217.5 would become 16777217, abc an undeclared name, and 010 the octal 8. math() is
# 64-bit, so the digits are counted before a value is read.

# The header's defaults, for a setting left empty: the rules tie the exponent to the modulus.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/settings.h encode_defaults
     REGEX "^#define ENCODE_(EXPONENT|MODULUS|DEFAULT_KEY) ")

function(encode_setting_fail setting rule)
  message(FATAL_ERROR "${setting}=${${setting}}: ${setting} must be ${rule}")
endfunction()

function(encode_setting_default setting out)
  foreach(line IN LISTS encode_defaults)
    if(line MATCHES "^#define ${setting} (.+)$")
      set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# The value of setting in out: the one given, checked as a whole decimal number of at most
# digits digits (a sign only when signed), or the header's default.
function(encode_setting_value setting signed digits out)
  set(value "${${setting}}")
  if(value STREQUAL "")
    encode_setting_default(${setting} value)
  endif()
  if(signed)
    set(form "^[-+]?(0|[1-9][0-9]*)$")
    set(said "a whole number in decimal digits, with an optional sign and no leading 0")
  else()
    set(form "^(0|[1-9][0-9]*)$")
    set(said "a whole number in decimal digits, without a sign or a leading 0")
  endif()
  if(NOT value MATCHES "${form}")
    encode_setting_fail(${setting} "${said}")
  endif()
  string(REGEX REPLACE "^[-+]" "" magnitude "${value}")
  string(LENGTH "${magnitude}" length)
  if(length GREATER digits)
    set(value "")  # past any value the rules allow; the caller's range check says so
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The smallest factor of n above 1, from first up (n itself when none is below its root).
function(encode_smallest_factor n first out)
  set(f ${first})
  while(TRUE)
    math(EXPR square "${f} * ${f}")
    if(square GREATER n)
      set(${out} ${n} PARENT_SCOPE)
      return()
    endif()
    math(EXPR rest "${n} % ${f}")
    if(rest EQUAL 0)
      set(${out} ${f} PARENT_SCOPE)
      return()
    endif()
    math(EXPR f "${f} + 1")
  endwhile()
endfunction()

function(encode_gcd a b out)
  while(NOT b EQUAL 0)
    math(EXPR rest "${a} % ${b}")
    set(a ${b})
    set(b ${rest})
  endwhile()
  set(${out} ${a} PARENT_SCOPE)
endfunction()

function(encode_check_settings)
  set(low 16777216)   # 2^24
  set(high 33554432)  # 2^25
  set(range "a 25-bit number: at least 2^24 (16777216) and below 2^25 (33554432)")

  encode_setting_value(ENCODE_MODULUS OFF 8 n)
  if(n STREQUAL "" OR n LESS low OR NOT n LESS high)
    encode_setting_fail(ENCODE_MODULUS "${range}")
  endif()
  encode_smallest_factor(${n} 2 p)
  math(EXPR q "${n} / ${p}")
  set(qfactor 0)
  if(q GREATER 1)
    encode_smallest_factor(${q} ${p} qfactor)
  endif()
  if(q EQUAL 1)
    encode_setting_fail(ENCODE_MODULUS "the product of two distinct primes (it is a prime)")
  elseif(p EQUAL q)
    encode_setting_fail(ENCODE_MODULUS "the product of two distinct primes (it is ${p}^2)")
  elseif(NOT qfactor EQUAL q)
    encode_setting_fail(ENCODE_MODULUS
      "the product of two distinct primes (it is ${p} x ${q}, and ${q} is not a prime)")
  endif()

  encode_setting_value(ENCODE_EXPONENT OFF 8 e)
  if(e STREQUAL "" OR e LESS low OR NOT e LESS high)
    encode_setting_fail(ENCODE_EXPONENT "${range}")
  endif()
  math(EXPR pm "${p} - 1")
  math(EXPR qm "${q} - 1")
  encode_gcd(${pm} ${qm} g)
  math(EXPR lambda "${pm} / ${g} * ${qm}")
  encode_gcd(${e} ${lambda} g)
  if(NOT g EQUAL 1)
    set(rule "coprime with lcm(p-1, q-1) = ${lambda} of the modulus ${n} = ${p} x ${q}")
    encode_setting_fail(ENCODE_EXPONENT
      "${rule} (both divide by ${g}), or two groups would encode to the same number")
  endif()

  encode_setting_value(ENCODE_DEFAULT_KEY ON 10 key)
  if(key STREQUAL "" OR key LESS -2147483648 OR key GREATER 2147483647)
    encode_setting_fail(ENCODE_DEFAULT_KEY
      "a 32-bit signed integer: from -2147483648 to 2147483647")
  endif()

  # A build whose numbers differ from the default one's says so in its version: the exponent
  # and the modulus, and eight hex digits of the key's SHA-256 (which keeps the key off the
  # version line, not secret: 2^32 keys are soon tried). Only letters, digits and dots, as
  # a Debian version's upstream part takes after a "+".
  encode_setting_default(ENCODE_EXPONENT e0)
  encode_setting_default(ENCODE_MODULUS n0)
  encode_setting_default(ENCODE_DEFAULT_KEY key0)
  math(EXPR key "${key}")  # one spelling of each key: +5 is 5, -0 is 0
  if(e EQUAL e0 AND n EQUAL n0 AND key EQUAL key0)
    set(ENCODE_SETTINGS_SUFFIX "" PARENT_SCOPE)
  else()
    string(SHA256 hash "${key}")
    string(SUBSTRING "${hash}" 0 8 hash)
    set(ENCODE_SETTINGS_SUFFIX "+e${e}.n${n}.k${hash}" PARENT_SCOPE)
  endif()
endfunction()

encode_check_settings()
