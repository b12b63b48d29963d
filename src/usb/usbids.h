// Vendor and product names from the USB name list of the ROM image ("/romfs/usb.ids").
#pragma once

#include <string>

// Replaces *manufacturer with the vendor's name when the vendor is listed, and *product with the product's name
// when that vendor lists it too; each name at most 63 characters. True when the vendor was found.
bool lookupUsbNames(int vendorId, int productId, std::string* manufacturer, std::string* product);
