#pragma once
// The fixed descriptor of the product's secured folders: owner and group Administrators; a
// protected list giving full access to Local System and Administrators and read-and-execute to
// Users, inherited by everything below.

namespace qorv::constants::secured_folder {

inline constexpr const wchar_t* sddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

}  // namespace qorv::constants::secured_folder
