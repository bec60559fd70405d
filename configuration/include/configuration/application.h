#pragma once
// The application's configuration of the update pipeline: the one record a pipeline and its
// storage are built from, made from the product's fixed identity, its paths and the feature
// flags of the moment. Any thread; the record is never changed after it is made.
//
//   auto config = qorv::configuration::application::create_pipeline_configuration({}, nullptr, "", "");

#include <memory>
#include <string>

#include "common_protocol/updates.pb.h"
#include "pipeline/pipeline_configuration.h"

namespace qorv::configuration::application {

// "10.0.17763": the build a caller gets when it gives none.
std::string default_os_build();

// Empty product id and build select "ambitplus4" and default_os_build().
std::shared_ptr<pipeline::pipeline_configuration> create_pipeline_configuration(
    std::weak_ptr<pipeline::ireporting_handler> reporting_handler,
    std::shared_ptr<qorv::downloader::Downloader> optional_component, const std::string& product_id,
    const std::string& os_build);

// The default channel: the first pipeline host, "public", no password, no access groups.
protocol::updates::Channel make_default_channel();

pipeline::machine_identifier_options make_machine_identifier_options();

// The brand the machine belongs to, from the brand end point through the user's proxy: the
// answer of a 200 when it is at most 64 letters, digits, blanks, '-', '_' or '.', else
// "Quorvex". Blocks the caller for at most about 5 seconds.
std::string current_brand();
// The brand end point: $QORV_BRAND_ENDPOINT when set (tests), else the product's.
std::string brand_endpoint();

}  // namespace qorv::configuration::application

namespace qorv::paths {

// The product's signing key (PEM) and its twin, both the "ambitplus" application key.
std::string get_product_public_key();
std::string get_product_public_key_2();

}  // namespace qorv::paths
