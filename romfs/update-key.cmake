# The update key of the device's ROM image: the public key that the device program verifies update images against.
# Included by the ROM image's build, or run on its own to check a key before a build:
#   cmake -DKEY=FILE -DTEST_KEY=romfs/keys/update-test.pem -P romfs/update-key.cmake

# Refuses a file the device could not verify with (it reads one PEM public key) and, above all, a private key,
# which the ROM image would hand to anyone who reads it. Warns when the key is the test key: its private half is
# in the source tree, so a device that trusts it takes an update image from anyone.
function(pvz_check_device_update_key key test_key)
  if(NOT EXISTS "${key}" OR IS_DIRECTORY "${key}")
    message(FATAL_ERROR "PVZ_UPDATE_KEY ${key} does not exist")
  endif()
  file(READ "${key}" text)
  if(text MATCHES "PRIVATE KEY-----")
    message(FATAL_ERROR "PVZ_UPDATE_KEY ${key} holds a private key: give the public half only "
                        "(openssl pkey -in PRIVATE.key -pubout -out update.pem)")
  endif()
  if(NOT text MATCHES "-----BEGIN PUBLIC KEY-----")
    message(FATAL_ERROR "PVZ_UPDATE_KEY ${key} is not a PEM public key (-----BEGIN PUBLIC KEY-----)")
  endif()
  file(SHA256 "${key}" key_hash)
  file(SHA256 "${test_key}" test_hash)
  if(key_hash STREQUAL test_hash)
    message(WARNING
      "The device program's ROM image trusts the TEST update key (${key}), whose private half is in the source "
      "tree (tests/keys/update-test.key): anyone can sign an update image that such a device installs. Build a "
      "device for use with -DPVZ_UPDATE_KEY=/path/to/your/update-public-key.pem. The simulation keeps the test key.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  pvz_check_device_update_key("${KEY}" "${TEST_KEY}")
endif()
