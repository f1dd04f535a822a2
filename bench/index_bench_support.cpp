/*
 * Supplies the index benchmarks with settings, data and temporary folders, and cleans up after
 * them. make_temp_dir records each folder in a list private to the file, and run_benchmarks
 * empties the disk of them once the benchmarks have run. A program that uses make_temp_dir must
 * therefore end through run_benchmarks, or its folders stay behind.
 */
#include "index_bench_support.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace telva::bench {
namespace {

std::vector<std::filesystem::path>& made_dirs() {
  static std::vector<std::filesystem::path> dirs;
  return dirs;
}

}  // namespace

std::size_t env_size(const char* name, std::size_t fallback) {
  // A value that is set but does not start with a number is read as 0 and raised to 1; the
  // fallback serves only an unset variable.
  if (const char* v = std::getenv(name)) return std::max<std::size_t>(1, std::strtoul(v, nullptr, 10));
  return fallback;
}

std::filesystem::path make_temp_dir(const char* prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  // mkdtemp replaces the six final X in place, so it needs a writable string ending with them;
  // templ holds the real path afterwards.
  if (!mkdtemp(templ.data())) std::abort();
  made_dirs().push_back(templ);
  return templ;
}

std::string embeddings_reply(std::size_t texts, std::size_t dimension, std::mt19937& rng) {
  std::normal_distribution<float> n(0, 0.03f);
  std::string out = "{\"object\":\"list\",\"data\":[";
  char buf[64];
  for (std::size_t t = 0; t < texts; ++t) {
    if (t) out += ',';
    out += "{\"object\":\"embedding\",\"index\":" + std::to_string(t) + ",\"embedding\":[";
    for (std::size_t i = 0; i < dimension; ++i) {
      if (i) out += ',';
      // Widening the float to double gives the long form: 0.1f is written 0.10000000149011612, not
      // 0.1.
      const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(n(rng)));
      out.append(buf, r.ptr);
    }
    out += "]}";
  }
  out += "],\"model\":\"bge-multilingual-gemma2\",\"usage\":{\"prompt_tokens\":" +
         std::to_string(texts * 900) + ",\"total_tokens\":" + std::to_string(texts * 900) + "}}";
  return out;
}

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = {
      "le", "contrat", "de", "bail", "prévoit", "un", "préavis", "trois", "mois", "pour",
      "résiliation", "locataire", "bailleur", "loyer", "charges", "état", "des", "lieux",
      "dépôt", "garantie", "article", "clause", "révision", "indice", "commercial", "durée",
      "neuf", "ans", "renouvellement", "congé", "signification", "huissier", "Société",
      "Générale", "Paris", "2024", "montant", "euros", "TVA", "facture", "échéance", "paiement",
      "retard", "pénalités", "intérêts", "assurance", "responsabilité", "travaux", "entretien",
      "réparations", "sinistre", "déclaration", "ÉTAT", "CONTRATS", "délais", "préavis,"};
  return words;
}

int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Leaves before any benchmark has run, hence before one has made a folder.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With an error code remove_all does not throw for a file system error, so one stubborn folder
  // does not keep the others from being removed.
  std::error_code ec;
  for (const auto& dir : made_dirs()) std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace telva::bench
