# Read after the supplicant's own Makefile (make -f Makefile -f library.mk): the supplicant's objects without its
# main, with the system's additions, as one object whose only global symbols are the ones the system calls; every
# other symbol of the supplicant stays local, so none of its helpers (md5, sha1, base64, os_*, ...) can meet a
# symbol of the same name in the system or in a shared library.
PVZ_ADDITIONS := $(BUILDDIR)/pvz/wpa_additions.o
PVZ_OBJS := $(filter-out %/wpa_supplicant/main.o,$(OBJS)) $(PVZ_ADDITIONS)

$(PVZ_ADDITIONS): $(PVZ_NET)/wpa_additions.c $(CONFIG_FILE)
	@mkdir -p $(dir $@)
	$(Q)$(CC) -c -o $@ $(CFLAGS) -I$(abspath .) -Wall -Wextra -Wno-unused-parameter -Werror $<
	@$(E) "  CC " $<
-include $(PVZ_ADDITIONS:%.o=%.d)

$(PVZ_LIBRARY): $(PVZ_OBJS) $(PVZ_KEEP)
	$(Q)$(LD) -r -o $(BUILDDIR)/pvz/supplicant.o $(PVZ_OBJS)
	$(Q)objcopy --keep-global-symbols=$(PVZ_KEEP) $(BUILDDIR)/pvz/supplicant.o
	$(Q)rm -f $@.tmp && $(AR) rcs $@.tmp $(BUILDDIR)/pvz/supplicant.o && mv $@.tmp $@
	@$(E) "  AR " $@

# The tests' copy: the same objects with the tests' fixture (tests/net/wpa_additions_fixture.c), whose functions
# are its only global symbols, so that it links beside the library above without a clash.
PVZ_FIXTURE_OBJ := $(BUILDDIR)/pvz/wpa_additions_fixture.o

$(PVZ_FIXTURE_OBJ): $(PVZ_FIXTURE) $(CONFIG_FILE)
	@mkdir -p $(dir $@)
	$(Q)$(CC) -c -o $@ $(CFLAGS) -I$(abspath .) -Wall -Wextra -Wno-unused-parameter -Werror $<
-include $(PVZ_FIXTURE_OBJ:%.o=%.d)

$(PVZ_TEST_LIBRARY): $(PVZ_OBJS) $(PVZ_FIXTURE_OBJ)
	$(Q)$(LD) -r -o $(BUILDDIR)/pvz/supplicant_fixture.o $(PVZ_OBJS) $(PVZ_FIXTURE_OBJ)
	$(Q)objcopy --wildcard --keep-global-symbol='wpa_fixture_*' $(BUILDDIR)/pvz/supplicant_fixture.o
	$(Q)rm -f $@.tmp && $(AR) rcs $@.tmp $(BUILDDIR)/pvz/supplicant_fixture.o && mv $@.tmp $@
