// trivy-db CACHE: writes, in CACHE/db, an advisory database in the layout
// Trivy reads offline (schema version 2), for the release check's scan of
// the SBOM. The advisories come on stdin, a JSON list of
//
//	{"Source": "musl", "ID": "IDFIELD-TEST-1", "FixedVersion": "1.2.3-2"}
//
// each an advisory for Debian 12's source package Source, fixed in
// FixedVersion. The file is a bbolt database:
//
//	"debian 12"      source package -> advisory ID -> {"FixedVersion": ...}
//	"vulnerability"  advisory ID -> its details
//	"data-source"    "debian 12" -> where the advisories come from
//
// with metadata.json beside it.
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"time"

	bolt "go.etcd.io/bbolt"
)

type advisory struct {
	Source       string
	ID           string
	FixedVersion string
}

const platform = "debian 12"

func put(tx *bolt.Tx, path []string, key string, value interface{}) error {
	bucket, err := tx.CreateBucketIfNotExists([]byte(path[0]))
	for _, name := range path[1:] {
		if err != nil {
			return err
		}
		bucket, err = bucket.CreateBucketIfNotExists([]byte(name))
	}
	if err != nil {
		return err
	}
	encoded, err := json.Marshal(value)
	if err != nil {
		return err
	}
	return bucket.Put([]byte(key), encoded)
}

func write(cache string, advisories []advisory) error {
	dir := filepath.Join(cache, "db")
	if err := os.MkdirAll(dir, 0o755); err != nil {
		return err
	}
	db, err := bolt.Open(filepath.Join(dir, "trivy.db"), 0o644, nil)
	if err != nil {
		return err
	}
	defer db.Close()
	err = db.Update(func(tx *bolt.Tx) error {
		source := map[string]string{"ID": "debian", "Name": "Debian Security Tracker",
			"URL": "https://salsa.debian.org/security-tracker-team/security-tracker"}
		if err := put(tx, []string{"data-source"}, platform, source); err != nil {
			return err
		}
		for _, a := range advisories {
			if err := put(tx, []string{platform, a.Source}, a.ID,
				map[string]string{"FixedVersion": a.FixedVersion}); err != nil {
				return err
			}
			details := map[string]string{"Title": "synthetic advisory for " + a.Source,
				"Description": "written by the release check, not a real vulnerability", "Severity": "HIGH"}
			if err := put(tx, []string{"vulnerability"}, a.ID, details); err != nil {
				return err
			}
		}
		return nil
	})
	if err != nil {
		return err
	}
	now := time.Now().UTC()
	metadata, err := json.Marshal(map[string]interface{}{"Version": 2, "UpdatedAt": now,
		"NextUpdate": now.Add(24 * time.Hour), "DownloadedAt": now})
	if err != nil {
		return err
	}
	return os.WriteFile(filepath.Join(dir, "metadata.json"), metadata, 0o644)
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: trivy-db CACHE <ADVISORIES.json")
		os.Exit(2)
	}
	var advisories []advisory
	if err := json.NewDecoder(os.Stdin).Decode(&advisories); err != nil {
		fmt.Fprintln(os.Stderr, "trivy-db: reading the advisories:", err)
		os.Exit(1)
	}
	if err := write(os.Args[1], advisories); err != nil {
		fmt.Fprintln(os.Stderr, "trivy-db:", err)
		os.Exit(1)
	}
}
