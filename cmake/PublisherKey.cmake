# The publisher's Ed25519 public key, built into the application: it installs
# or swaps in only bundles signed with the matching secret key.
#
# A release build sets RUVO_PUBLISHER_PUBLIC_KEY (64 hex digits, as
# "ruvo-codesign keygen" prints it). Left empty, the build tree gets its own
# test key pair, made once at the first configure and never checked in, plus
# an unrelated "other" pair, so tests can sign fixtures both rightly and
# wrongly. Their secret-key files are named by RUVO_TEST_SIGNING_KEY and
# RUVO_OTHER_SIGNING_KEY, which stay empty in a build with a real key.
set(RUVO_PUBLISHER_PUBLIC_KEY "" CACHE STRING
    "Publisher's Ed25519 public key as 64 hex digits; empty makes a test key pair for this build tree")

set(RUVO_TEST_SIGNING_KEY "")
set(RUVO_OTHER_SIGNING_KEY "")

# Makes the key pair `name` in the build tree's key folder unless it exists,
# in the signing tool's key-file formats, and sets `secret_var` to the path
# of its secret-key file and `public_hex_var` to its public key's hex digits.
function(ruvo_signing_key_pair name secret_var public_hex_var)
  set(folder "${PROJECT_BINARY_DIR}/signing-keys")
  set(secret "${folder}/${name}.secret")
  set(public "${folder}/${name}.public")
  if(NOT EXISTS "${secret}" OR NOT EXISTS "${public}")
    find_program(RUVO_OPENSSL openssl REQUIRED)
    file(MAKE_DIRECTORY "${folder}")
    file(CHMOD "${folder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    # OpenSSL's DER forms of an Ed25519 key end in the raw 32-byte seed
    # (PKCS #8) and the raw 32-byte public key (SubjectPublicKeyInfo).
    set(der "${folder}/${name}.der")
    execute_process(COMMAND "${RUVO_OPENSSL}" genpkey -algorithm ed25519 -outform DER -out "${der}"
                    RESULT_VARIABLE made_secret)
    execute_process(COMMAND "${RUVO_OPENSSL}" pkey -inform DER -in "${der}" -pubout -outform DER
                            -out "${der}.pub"
                    RESULT_VARIABLE made_public)
    if(EXISTS "${der}")
      file(READ "${der}" secret_der HEX)
    endif()
    if(EXISTS "${der}.pub")
      file(READ "${der}.pub" public_der HEX)
    endif()
    file(REMOVE "${der}" "${der}.pub")
    if(NOT made_secret EQUAL 0 OR NOT made_public EQUAL 0
       OR NOT secret_der MATCHES "^302e020100300506032b657004220420([0-9a-f]+)$")
      message(FATAL_ERROR "openssl could not make the ${name} signing key")
    endif()
    set(seed "${CMAKE_MATCH_1}")
    if(NOT public_der MATCHES "^302a300506032b6570032100([0-9a-f]+)$")
      message(FATAL_ERROR "openssl could not derive the ${name} public key")
    endif()
    set(public_hex "${CMAKE_MATCH_1}")
    string(LENGTH "${seed}" seed_length)
    string(LENGTH "${public_hex}" public_length)
    if(NOT seed_length EQUAL 64 OR NOT public_length EQUAL 64)
      message(FATAL_ERROR "openssl made an unexpected ${name} signing key")
    endif()
    file(WRITE "${secret}.new" "ruvo-codesign secret-key 1\n${seed}\n")
    file(CHMOD "${secret}.new" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(RENAME "${secret}.new" "${secret}")
    file(WRITE "${public}" "ruvo-codesign public-key 1\n${public_hex}\n")
  endif()
  file(STRINGS "${public}" public_lines)
  list(GET public_lines 1 public_hex)
  set(${secret_var} "${secret}" PARENT_SCOPE)
  set(${public_hex_var} "${public_hex}" PARENT_SCOPE)
endfunction()

if(RUVO_PUBLISHER_PUBLIC_KEY)
  string(TOLOWER "${RUVO_PUBLISHER_PUBLIC_KEY}" RUVO_BUILT_IN_PUBLISHER_KEY)
  string(LENGTH "${RUVO_BUILT_IN_PUBLISHER_KEY}" key_length)
  if(NOT key_length EQUAL 64 OR NOT RUVO_BUILT_IN_PUBLISHER_KEY MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "RUVO_PUBLISHER_PUBLIC_KEY must be 64 hex digits")
  endif()
else()
  ruvo_signing_key_pair(test RUVO_TEST_SIGNING_KEY RUVO_BUILT_IN_PUBLISHER_KEY)
  ruvo_signing_key_pair(other RUVO_OTHER_SIGNING_KEY other_public_key)
  message(STATUS "Publisher key: this build tree's test key ${RUVO_BUILT_IN_PUBLISHER_KEY}")
endif()
