// vorn_config_encrypt: writes the encrypted form of a YAML configuration file, readable by the
// router and every model service (they use the same key; set VORN_CONFIG_KEY to use another).
//
//   vorn_config_encrypt <plain.yaml> <encrypted-output>
//
// The input must be YAML with a mapping at its root, since nothing else would load. The output's
// parent folders are created. Exit status 0 on success, 1 on any failure, 2 on a bad command line.
#include <iostream>
#include <string>

#include "common/config_text.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vorn_config_encrypt <plain.yaml> <encrypted-output>\n";
    return 2;
  }
  try {
    const std::vector<uint8_t> plain = read_binary_file(argv[1]);
    std::string yaml_error;
    if (!is_valid_yaml_text(std::string(plain.begin(), plain.end()), &yaml_error)) {
      std::cerr << "vorn_config_encrypt: " << argv[1] << " is not a YAML mapping: " << yaml_error << "\n";
      return 1;
    }
    write_binary_file(argv[2], xxtea_encrypt_bytes(plain));
  } catch (const std::exception& e) {
    std::cerr << "vorn_config_encrypt: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
