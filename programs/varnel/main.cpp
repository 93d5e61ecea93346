// Placeholder: replaced by the room relay.
int main() {
    return 0;
}
