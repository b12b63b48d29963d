/*
 * Finds a model's row by its label and reads the physical USB port count from an appliance's
 * identity file.
 */
#include "support/models.h"

#include <cstdlib>

#include "support/appliance.h"
#include "support/testutil.h"

const ModelInfo& modelNamed(const std::string& label) {
  for (const ModelInfo* model = ModelTable::begin(); model != ModelTable::end(); ++model)
    if (model->label && label == model->label) return *model;
  return ModelTable::byModel(Model::Unknown);
}

int physicalPortsOf(const Appliance& app) {
  const std::string identity = readWholeFile(app.root() + "/proc/product_params");
  const size_t at = identity.find("\nusb_ports_phy=");
  // 15 is the length of the newline plus "usb_ports_phy=", so atoi starts at the value.
  return at == std::string::npos ? 0 : std::atoi(identity.c_str() + at + 15);
}
